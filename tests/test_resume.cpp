// An interrupted run leaves a resume record that covers everything hashed by
// the stop and, run again, finishes a file identical to an uninterrupted run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hashfile/hash_file.h"
#include "pipeline/hasher.h"
#include "pipeline_fixture.h"
#include "pipeline/writer.h"

namespace kest {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kId = 99;
constexpr uint64_t kStart = 5000000;
constexpr uint64_t kNonces = 448;  // 3.5 buffers: past the stop point, then enough work left to stop in
constexpr uint64_t kStopAt = 200;  // no buffer boundary

HasherTask make_task(const TempDir& dir) {
    HasherTask task;
    task.path = dir.str();
    task.numeric_id = kId;
    task.start_nonce = kStart;
    task.nonces = kNonces;
    task.cpu_threads = 2;
    task.memory_limit = 64 << 20;  // buffers of 128 nonces
    return task;
}

TEST(Resume, InterruptedRunResumesToTheSameFile) {
    TempDir interrupted_dir;
    const fs::path file = interrupted_dir.path() / hash_file_name(kId, kStart, kNonces);

    // First run: stopped as soon as the record shows kStopAt nonces.
    auto stop = make_stop_flag();
    std::atomic<bool> run_over{false};
    std::thread watcher([&] {
        while (!run_over) {
            const ResumeInfo info = read_resume_info(file.string());
            if (info.ok && info.value >= kStopAt) {
                stop->store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    HasherTask first = make_task(interrupted_dir);
    first.stop_flag = stop;
    const RunOutcome first_outcome = testing::run_quietly(first);
    run_over = true;
    watcher.join();
    ASSERT_EQ(first_outcome, RunOutcome::Stopped) << "the run finished before the stop; make the file longer";
    const ResumeInfo record = read_resume_info(file.string());
    ASSERT_TRUE(record.ok);
    EXPECT_GE(record.value, kStopAt);
    EXPECT_EQ(record.value % 64, 0u) << "whole sectors (direct I/O), with what was hashed by the stop";

    // Second run: resumes and completes.
    EXPECT_EQ(testing::run_quietly(make_task(interrupted_dir)), RunOutcome::Completed);
    EXPECT_EQ(read_resume_info(file.string()).value, kNonces);

    TempDir reference_dir;
    HasherTask reference = make_task(reference_dir);
    reference.allow_overlap = true;  // the same nonces again, on purpose: the machine's ledger knows the first
    ASSERT_EQ(testing::run_quietly(reference), RunOutcome::Completed);
    EXPECT_TRUE(testing::files_equal(file, reference_dir.path() / hash_file_name(kId, kStart, kNonces)));
}

// The window's STOP and KEEP FILE set the same flag as a signal: a stop
// while a buffer is partly hashed lets the piece in flight finish and writes
// the buffer's finished prefix with the buffers already full. One CPU thread
// hashes the pieces one by one, so the stop in the seventh piece's hook
// leaves exactly seven pieces: a ring of four buffers of 256, one written
// whole and 192 nonces of the second.
TEST(Resume, StopInsideABufferKeepsTheFinishedPiecesAndResumes) {
    TempDir dir;
    constexpr uint64_t nonces = 1024;
    const fs::path file = dir.path() / hash_file_name(7, 0, nonces);
    HasherTask task;
    task.path = dir.str();
    task.numeric_id = 7;
    task.nonces = nonces;
    task.cpu_threads = 1;
    task.memory_limit = 256 << 20;
    task.stop_flag = make_stop_flag();
    RunHooks hooks;
    std::atomic<int> pieces{0};
    hooks.cpu_task = [&pieces, stop = task.stop_flag] {
        if (++pieces == 7) stop->store(true);
    };
    testing::RecordingObserver events;
    ASSERT_EQ(run_hashing(task, events, hooks), RunOutcome::Stopped);
    const auto* stopped = std::get_if<run_event::Stopped>(&events.events().back());
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->recorded, 448u);
    EXPECT_EQ(pieces.load(), 7) << "no piece is handed out after the stop";
    const ResumeInfo record = read_resume_info(file.string());
    ASSERT_TRUE(record.ok) << record.error;
    EXPECT_EQ(record.value, 448u);

    task.stop_flag = nullptr;
    ASSERT_EQ(testing::run_quietly(task), RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(7, 0, nonces)));
}

}  // namespace
}  // namespace kest
