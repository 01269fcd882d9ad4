/*
 * Pins down the hash file's name format and the 8-byte resume record in its tail: a four-byte
 * value, then the marker AF FE AF FE. The fixture gives each test a scratch directory, where files
 * are built byte by byte, passed to the record functions and read back raw, so the layout is
 * checked independently of the reader.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "hashfile/hash_file.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

class HashFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps tests running in parallel processes out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("kest_hash_file_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // Runs even after a failed ASSERT, so no directory is left behind.
    void TearDown() override { fs::remove_all(dir_); }

    std::string make_file(const std::vector<uint8_t>& bytes) {
        const std::string path = (dir_ / "file").string();
        // The temporary stream closes at the end of this statement, so the bytes are flushed
        // before the path is returned. Opening truncates, so a second call replaces the first
        // file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    static std::vector<uint8_t> contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
};

TEST(HashFileName, JoinsTheThreeNumbers) {
    EXPECT_EQ(hash_file_name(7, 0, 64), "7_0_64");
    EXPECT_EQ(hash_file_name(18446744073709551615ull, 10, 1), "18446744073709551615_10_1");
}

TEST_F(HashFileTest, NewFileRecordAndRoundTrip) {
    const std::string path = make_file(std::vector<uint8_t>(2097152, 0x11));
    // The result tests true on an error, the opposite sense of ResumeInfo::ok.
    ASSERT_FALSE(write_resume_info(path, 0));
    auto bytes = contents(path);
    ASSERT_EQ(bytes.size(), 2097152u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 0xAF, 0xFE, 0xAF, 0xFE}));
    EXPECT_EQ(bytes[bytes.size() - 9], 0x11) << "only the last 8 bytes change";

    // Covers both ends of the 32-bit range; each pass overwrites the record before it.
    for (uint32_t value : {0u, 10000u, 4294967295u}) {
        ASSERT_FALSE(write_resume_info(path, value));
        const ResumeInfo info = read_resume_info(path);
        ASSERT_TRUE(info.ok) << info.error;
        EXPECT_EQ(info.value, value);
    }
    EXPECT_EQ(fs::file_size(path), 2097152u) << "the record overlays, never appends";
}

TEST_F(HashFileTest, UnreadableRecordsAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;  // nullptr: any error
    };
    const std::vector<Case> cases = {
        {"7-byte file", std::vector<uint8_t>(7, 0xAF), nullptr},
        {"empty file", {}, nullptr},
        {"wrong marker", {1, 0, 0, 0, 0xAF, 0xFE, 0xAF, 0xFF}, "End marker not found"},
        {"marker in the wrong byte order", {1, 0, 0, 0, 0xFE, 0xAF, 0xFE, 0xAF}, "End marker not found"},
    };
    for (const Case& c : cases) {
        const ResumeInfo info = read_resume_info(make_file(c.bytes));
        EXPECT_FALSE(info.ok) << c.what;
        // Cases without a text need only fail, whatever the message.
        if (c.error) {
            EXPECT_EQ(info.error, c.error) << c.what;
        }
    }
    EXPECT_FALSE(read_resume_info((dir_ / "missing").string()).ok);
    EXPECT_TRUE(write_resume_info(make_file(std::vector<uint8_t>(7)), 1)) << "too short for a record";
    EXPECT_TRUE(write_resume_info((dir_ / "missing").string(), 0)) << "a missing file is an error";
    EXPECT_FALSE(fs::exists(dir_ / "missing")) << "and is not created";
}

}  // namespace
}  // namespace kest
