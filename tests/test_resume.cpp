// An interrupted run leaves a resume record that covers every buffer written
// whole and, run again, finishes a file identical to an uninterrupted run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pipeline/hasher.h"
#include "pipeline_fixture.h"
#include "pipeline/writer.h"

namespace kest {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kId = 99;
constexpr uint64_t kStart = 5000000;
constexpr uint64_t kNonces = 448;    // 3.5 buffers: past the stop point, then enough work left to stop in
constexpr uint64_t kStopAt = 200;    // no buffer boundary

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
    auto stop = std::make_shared<std::atomic<bool>>(false);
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
    EXPECT_EQ(record.value % 128, 0u) << "whole buffers of 128 nonces, no more";

    // Second run: resumes and completes.
    EXPECT_EQ(testing::run_quietly(make_task(interrupted_dir)), RunOutcome::Completed);
    EXPECT_EQ(read_resume_info(file.string()).value, kNonces);

    TempDir reference_dir;
    ASSERT_EQ(testing::run_quietly(make_task(reference_dir)), RunOutcome::Completed);
    EXPECT_TRUE(testing::files_equal(file, reference_dir.path() / hash_file_name(kId, kStart, kNonces)));
}

}  // namespace
}  // namespace kest
