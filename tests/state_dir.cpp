// Every test keeps the machine's ledger in a directory of its own, made
// when it starts and removed when it ends: tests never read or write the real
// state directory, and one test's files never count as another's, whether
// the cases run as processes of their own or all in one. A suite's set-up
// (files made once for all its tests) and the program as a whole have theirs
// too. The programs a test starts inherit it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

// A new empty directory, set as the ledger's; its path.
std::string use_fresh_state_directory() {
    char name[] = "/tmp/kest-test-state-XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    setenv("KEST_HASHER_STATE_DIR", name, 1);
    return name;
}

void remove_directory(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

class FreshStateDirectory : public ::testing::EmptyTestEventListener {
    std::string program_ = use_fresh_state_directory();
    std::string suite_;
    std::string test_;

    void OnTestSuiteStart(const ::testing::TestSuite&) override { suite_ = use_fresh_state_directory(); }
    void OnTestStart(const ::testing::TestInfo&) override { test_ = use_fresh_state_directory(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        remove_directory(test_);
        setenv("KEST_HASHER_STATE_DIR", suite_.c_str(), 1);
    }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override {
        remove_directory(suite_);
        setenv("KEST_HASHER_STATE_DIR", program_.c_str(), 1);
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { remove_directory(program_); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStateDirectory);
    return true;
}();

}  // namespace
