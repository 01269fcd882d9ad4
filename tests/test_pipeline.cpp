// Whole runs of Hasher::run on the real disk, checked byte for byte against
// files built from the scalar generator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "pipeline/hasher.h"
#include "pipeline_fixture.h"
#include "small_filesystem.h"
#include "system/disk.h"
#include "hashfile/hash_file.h"
#include "system/machine.h"
#include "system/text.h"
#include "pipeline/writer.h"

namespace kest {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kId = 0xC0FFEE;
// 192 nonces from 2^64 - 100: the run crosses the wrap to nonce 0.
constexpr uint64_t kStart = std::numeric_limits<uint64_t>::max() - 99;
constexpr uint64_t kNonces = 192;

HasherTask make_task(const std::string& path, uint64_t nonces = kNonces) {
    HasherTask task;
    task.path = path;
    task.numeric_id = kId;
    task.start_nonce = kStart;
    task.nonces = nonces;
    task.cpu_threads = 2;
    return task;
}

std::vector<ProgressUpdate> drain(const Receiver<ProgressUpdate>& rx) {
    std::vector<ProgressUpdate> out;
    ProgressUpdate u;
    while (rx.try_recv(u) == ChannelStatus::Ok) out.push_back(u);
    return out;
}

std::vector<std::string> texts_of(const std::vector<ProgressUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
        if (auto* log = std::get_if<progress::Log>(&u)) out.push_back(log->text);
        if (auto* err = std::get_if<progress::Error>(&u)) out.push_back("Error: " + err->text);
    }
    return out;
}

bool contains(const std::vector<std::string>& texts, const std::string& needle) {
    for (const auto& t : texts) {
        if (t.find(needle) != std::string::npos) return true;
    }
    return false;
}

fs::path file_of(const TempDir& dir, uint64_t nonces = kNonces) {
    return dir.path() / hash_file_name(kId, kStart, nonces);
}

// Direct and buffered I/O, one and two threads, buffers from 1 to 128 nonces.
TEST(Pipeline, WholeFilesMatchTheScalarGenerator) {
    struct Config {
        bool direct_io;
        uint8_t threads;
        const char* memory;
    };
    const auto& expected = testing::expected_hash_file(kId, kStart, kNonces);
    for (const Config c : {Config{true, 1, "0B"}, Config{true, 2, "64MiB"}, Config{false, 2, "16MiB"},
                           Config{false, 1, "1"}}) {
        SCOPED_TRACE(::testing::Message() << "direct_io " << c.direct_io << ", threads " << int(c.threads)
                                          << ", memory " << c.memory);
        TempDir dir;
        HasherTask task = make_task(dir.str());
        task.direct_io = c.direct_io;
        task.cpu_threads = c.threads;
        task.memory = c.memory;
        ASSERT_EQ(Hasher::run(std::move(task)), RunOutcome::Completed);
        EXPECT_TRUE(testing::file_matches(file_of(dir), expected));
    }
}

TEST(Pipeline, ProgressMessagesEndWithCompleted) {
    TempDir dir;
    auto [tx, rx] = make_bounded_channel<ProgressUpdate>(5000);
    HasherTask task = make_task(dir.str(), 64);
    task.progress_sender = tx;
    ASSERT_EQ(Hasher::run(std::move(task)), RunOutcome::Completed);
    const auto updates = drain(rx);
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(std::holds_alternative<progress::Completed>(updates.back()));
    const auto texts = texts_of(updates);
    EXPECT_EQ(texts.front(), "kest-hasher 2.0.2\n");
    EXPECT_TRUE(contains(texts, "Numeric ID:  12648430"));
    EXPECT_TRUE(contains(texts, "Generated 64 nonces in "));
    bool writing_done = false;
    for (const auto& u : updates) {
        if (auto* w = std::get_if<progress::WritingProgress>(&u)) writing_done |= w->fraction == 1.0f;
    }
    EXPECT_TRUE(writing_done);
}

TEST(Pipeline, CompleteFileIsNotHashedAgain) {
    TempDir dir;
    ASSERT_EQ(Hasher::run(make_task(dir.str(), 64)), RunOutcome::Completed);
    const auto before = testing::read_file(file_of(dir, 64));
    auto [tx, rx] = make_bounded_channel<ProgressUpdate>(5000);
    HasherTask again = make_task(dir.str(), 64);
    again.progress_sender = tx;
    EXPECT_EQ(Hasher::run(std::move(again)), RunOutcome::Completed);
    EXPECT_TRUE(contains(texts_of(drain(rx)), "already complete"));
    EXPECT_TRUE(testing::read_file(file_of(dir, 64)) == before);
}

TEST(Pipeline, StopBeforeStartEndsTheRun) {
    TempDir dir;
    auto [tx, rx] = make_bounded_channel<ProgressUpdate>(5000);
    HasherTask task = make_task(dir.str(), 64);
    task.progress_sender = tx;
    task.stop_flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(Hasher::run(std::move(task)), RunOutcome::Stopped);
    const auto texts = texts_of(drain(rx));
    EXPECT_TRUE(contains(texts, "Scheduler: Stop requested before starting"));
    EXPECT_TRUE(contains(texts, "Writer: Stop requested before starting"));
    EXPECT_TRUE(contains(texts, "Error: STOP_REQUESTED"));
    EXPECT_EQ(testing::expected_hash_file(kId, kStart, 64).size(), 64 * NONCE_SIZE);
    EXPECT_EQ(read_resume_info(file_of(dir, 64).string()).value, 0u) << "the new file keeps its empty record";
}

// The writer finds its file gone: the run must end, not wait for buffers.
TEST(Pipeline, DeletedFileEndsTheRun) {
    TempDir dir;
    auto [tx, rx] = make_bounded_channel<ProgressUpdate>(5000);
    HasherTask task = make_task(dir.str());
    task.direct_io = false;
    task.memory = "16MiB";  // six buffers of 32 nonces
    task.progress_sender = tx;
    const fs::path file = file_of(dir);
    std::vector<std::string> texts;
    std::thread remover([&, rx = rx] {
        bool removed = false;
        ProgressUpdate u;
        while (rx.recv(u) == ChannelStatus::Ok) {
            if (!removed && std::holds_alternative<progress::WritingProgress>(u)) {
                fs::remove(file);
                removed = true;
            }
            if (auto* log = std::get_if<progress::Log>(&u)) texts.push_back(log->text);
            if (auto* err = std::get_if<progress::Error>(&u)) texts.push_back("Error: " + err->text);
        }
    });
    tx.reset();
    const RunOutcome outcome = Hasher::run(std::move(task));
    remover.join();
    EXPECT_EQ(outcome, RunOutcome::Failed);
    EXPECT_TRUE(contains(texts, "Writer: File deleted, stopping..."));
    EXPECT_TRUE(contains(texts, "was deleted during the run"));
}

TEST(Pipeline, RefusesFilesItCannotResume) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"foreign file without a record",
         [](const fs::path& p) { std::ofstream(p) << std::string(64 * NONCE_SIZE, 'x'); }},
        {"record beyond the nonce count",
         [](const fs::path& p) {
             std::ofstream(p) << std::string(64 * NONCE_SIZE, 'x');
             ASSERT_FALSE(write_resume_info(p.string(), 65));
         }},
        {"file of another size",
         [](const fs::path& p) {
             std::ofstream(p) << std::string(NONCE_SIZE, 'x');
             ASSERT_FALSE(write_resume_info(p.string(), 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = file_of(dir, 64);
        c.make(file);
        const auto before = fs::is_regular_file(file) ? testing::read_file(file) : std::vector<uint8_t>{};
        auto [tx, rx] = make_bounded_channel<ProgressUpdate>(5000);
        HasherTask task = make_task(dir.str(), 64);
        task.progress_sender = tx;
        EXPECT_EQ(Hasher::run(std::move(task)), RunOutcome::Failed);
        EXPECT_TRUE(contains(texts_of(drain(rx)), "Error: Error: couldn't read resume info from file"));
        if (fs::is_regular_file(file)) {
            EXPECT_TRUE(testing::read_file(file) == before) << "file left as it was";
        }
    }
}

TEST(Pipeline, MissingDirectoryAndBadMemoryLimit) {
    TempDir dir;
    HasherTask missing = make_task(dir.str(), 64);
    missing.path = (dir.path() / "nope").string();
    auto [tx, rx] = make_bounded_channel<ProgressUpdate>(5000);
    missing.progress_sender = tx;
    EXPECT_EQ(Hasher::run(std::move(missing)), RunOutcome::Failed);
    EXPECT_TRUE(contains(texts_of(drain(rx)), "Error: Error: specified target path does not exist, path="));

    HasherTask bad_limit = make_task(dir.str(), 64);
    bad_limit.memory = "1.5GiB";
    EXPECT_EQ(Hasher::run(std::move(bad_limit)), RunOutcome::Failed);
    EXPECT_FALSE(fs::exists(file_of(dir, 64)));
}

TEST(Pipeline, CountBelowOneSectorIsAnError) {
    TempDir dir;
    HasherTask task = make_task(dir.str(), 1);  // direct i/o: below one sector's worth of nonces
    EXPECT_EQ(Hasher::run(std::move(task)), RunOutcome::Failed);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "no file, and certainly not a disk-filling one";
}

TEST(PipelineDisk, FullDiskIsRefusedBeforeAnyFileIsMade) {
    testing::SmallFilesystem small(8);
    if (!small.available()) GTEST_SKIP() << small.skip_reason();
    HasherTask task = make_task(small.path());
    task.nonces = 64;  // 16 MiB on an 8 MiB file system
    auto [tx, rx] = make_bounded_channel<ProgressUpdate>(5000);
    task.progress_sender = tx;
    EXPECT_EQ(Hasher::run(std::move(task)), RunOutcome::Failed);
    EXPECT_TRUE(contains(texts_of(drain(rx)), "Error: Error: insufficient disk space, MiB_required=16.00"));
    EXPECT_FALSE(fs::exists(fs::path(small.path()) / hash_file_name(kId, kStart, 64)));
}

// The disk fills up under a run: it stops with an error, the record keeps
// the last count really written, and a rerun with space finishes the file.
TEST(PipelineDisk, WriteFailureKeepsTheRecordAndARerunFinishes) {
    testing::SmallFilesystem small(40);
    if (!small.available()) GTEST_SKIP() << small.skip_reason();
    const fs::path file = fs::path(small.path()) / hash_file_name(kId, kStart, 64);
    // A sparse file, as a file system that cannot reserve space leaves it:
    // its blocks come with the writes.
    {
        std::ofstream(file, std::ios::binary).flush();
        fs::resize_file(file, 64 * NONCE_SIZE);
    }
    ASSERT_FALSE(write_resume_info(file.string(), 0));
    const fs::path filler = fs::path(small.path()) / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string mib(1 << 20, 'f');
        while (out.write(mib.data(), mib.size()) && out.flush()) {
        }
    }

    auto [tx, rx] = make_bounded_channel<ProgressUpdate>(5000);
    HasherTask task = make_task(small.path(), 64);
    task.progress_sender = tx;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Hasher::run(std::move(task)), RunOutcome::Failed);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(texts_of(drain(rx)), "No space left on device"));
    // One line says what failed, not the same error twice over.
    const size_t first = printed.find("No space left on device");
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_EQ(printed.find("No space left on device", first + 1), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Error: hashing stopped: Error:"), std::string::npos) << printed;
    const ResumeInfo record = read_resume_info(file.string());
    ASSERT_TRUE(record.ok);
    EXPECT_EQ(record.value, 0u);

    fs::remove(filler);
    HasherTask rerun = make_task(small.path(), 64);
    ASSERT_EQ(Hasher::run(std::move(rerun)), RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(kId, kStart, 64)));
}

}  // namespace
}  // namespace kest
