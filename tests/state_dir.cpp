// Every test keeps the machine's ledger in a directory of its own, made
// when it starts and removed when it ends: tests never read or write the real
// state directory, and one test's files never count as another's, whether
// the cases run as processes of their own or all in one. The programs a test
// starts inherit it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class FreshStateDirectory : public ::testing::EmptyTestEventListener {
    std::string path_;

    void OnTestStart(const ::testing::TestInfo&) override {
        char name[] = "/tmp/kest-test-state-XXXXXX";
        if (mkdtemp(name) == nullptr) abort();
        path_ = name;
        setenv("KEST_HASHER_STATE_DIR", name, 1);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStateDirectory);
    return true;
}();

}  // namespace
