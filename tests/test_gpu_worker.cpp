// The GPU worker thread on the installed OpenCL device (PoCL here): report
// order, delivered bytes, and how it ends, for every buffer layout.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_setup.h"
#include "gpu/gpu_selection.h"
#include "gpu_test_support.h"
#include "pipeline/gpu_worker.h"
#include "pipeline/hasher.h"
#include "pipeline_fixture.h"
#include "watchdog.h"

namespace kest {
namespace {

using namespace kest::testing;
using namespace std::chrono_literals;

const bool work_group_size_set = use_pocl_work_group_size("16");

struct Layout {
    std::string name;
    bool zero_copy;
    std::optional<DeviceKind> kind;  // nullopt: from the vendor text
};

// A worker on a fresh context, with its channels.
class GpuWorker : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        within_watchdog("context set-up", [&] {
            context_ = small_batch_context(parse_gpu_selection("0:0:0"), GetParam().zero_copy, GetParam().kind);
        });
        ASSERT_TRUE(context_);
        ASSERT_GE(context_->batch_size, 32u);
        auto [task_sender, task_receiver] = make_unbounded_channel<GpuTaskItem>();
        auto [report_sender, report_receiver] = make_unbounded_channel<WorkerReport>();
        tasks_ = std::move(task_sender);
        reports_ = std::move(report_receiver);
        control_ = std::make_shared<RunControl>(stop_);
        thread_ =
            create_gpu_hasher_thread(context_, std::move(task_receiver), std::move(report_sender), WORKER_ID, control_);
    }

    void TearDown() override {
        tasks_.reset();  // a closed channel ends the worker too
        within_watchdog("worker end", [&] { EXPECT_EQ(thread_.join(), std::nullopt); });
    }

    // The next report, or nullopt after `wait`.
    std::optional<WorkerReport> next_report(std::chrono::milliseconds wait = 120s) {
        WorkerReport report;
        if (reports_.recv_for(report, wait) != ChannelStatus::Ok) return std::nullopt;
        return report;
    }

    void expect_report(uint8_t kind, uint64_t count, const char* what) {
        const auto report = next_report();
        ASSERT_TRUE(report) << what << ": no report";
        EXPECT_EQ(report->worker_id, WORKER_ID) << what;
        EXPECT_EQ(report->kind, kind) << what;
        EXPECT_EQ(report->count, count) << what;
    }

    static constexpr uint8_t WORKER_ID = 3;
    std::shared_ptr<GpuContext> context_;
    Sender<GpuTaskItem> tasks_;
    Receiver<WorkerReport> reports_;
    StopFlag stop_ = make_stop_flag();
    std::shared_ptr<RunControl> control_;
    RoleThread thread_;
};

// A (20 nonces), B (12), C (4) then a 0-nonce task: Ready; Done A, Ready;
// Done B, Ready; Done C. B is fetched from batch buffer 1 while C computes in
// buffer 0. All land in their slots as the reference generator writes them; a
// further 0-nonce task with nothing pending gives no report.
TEST_P(GpuWorker, ThreeTasksThenFlushDeliverAllInOrder) {
    constexpr size_t buffer_nonces = 38;
    constexpr uint64_t id = 987654321;
    auto host = guarded_buffer(buffer_nonces);
    auto expected = scalar_filled(buffer_nonces, 1, id, 5000, 20);
    noncegen_scalar(expected.data(), expected.size(), 21, id, ~0ull - 3, 12);
    noncegen_scalar(expected.data(), expected.size(), 33, id + 1, 77, 4);

    within_watchdog("worker tasks", [&] {
        tasks_.send(GpuTaskItem(task_into(host, 1, id, 5000, 20)));
        expect_report(WorkerReport::Ready, 0, "after A");
        tasks_.send(GpuTaskItem(task_into(host, 21, id, ~0ull - 3, 12)));
        expect_report(WorkerReport::Done, 20, "A delivered");
        expect_report(WorkerReport::Ready, 0, "after B");
        tasks_.send(GpuTaskItem(task_into(host, 33, id + 1, 77, 4)));
        expect_report(WorkerReport::Done, 12, "B delivered");
        expect_report(WorkerReport::Ready, 0, "after C");
        tasks_.send(GpuTaskItem(task_into(host, 0, id, 0, 0)));
        expect_report(WorkerReport::Done, 4, "C delivered");
        tasks_.send(GpuTaskItem(task_into(host, 0, id, 0, 0)));
        EXPECT_EQ(next_report(500ms), std::nullopt) << "a flush with nothing pending";
    });
    EXPECT_EQ(first_difference(host, expected), -1);
}

// An absent task while a batch is pending ends the worker without delivering it.
TEST_P(GpuWorker, AbsentTaskEndsWithoutDeliveringThePendingBatch) {
    auto host = guarded_buffer(1);
    within_watchdog("worker end", [&] {
        tasks_.send(GpuTaskItem(task_into(host, 0, 1, 2, 1)));
        expect_report(WorkerReport::Ready, 0, "after the task");
        tasks_.send(GpuTaskItem(std::nullopt));
        EXPECT_EQ(thread_.join(), std::nullopt);
    });
    EXPECT_EQ(next_report(0ms), std::nullopt);
    EXPECT_EQ(first_difference(host, guarded_buffer(1)), -1);
}

// A run that fails elsewhere ends a worker that is waiting for a task.
TEST_P(GpuWorker, WaitingWorkerEndsWhenTheRunFails) {
    control_->fail("the writer failed");
    within_watchdog(
        "worker end", [&] { EXPECT_EQ(thread_.join(), std::nullopt); }, 30s);
}

// A stop while the worker waits with a computed batch: it delivers that
// batch (it belongs in the buffer being hashed) and ends.
TEST_P(GpuWorker, StopWhileWaitingDeliversTheComputedBatch) {
    constexpr uint64_t id = 4242;
    auto host = guarded_buffer(20);
    within_watchdog("worker stop", [&] {
        tasks_.send(GpuTaskItem(task_into(host, 2, id, 900, 16)));
        expect_report(WorkerReport::Ready, 0, "after the task");
        stop_->store(true);
        EXPECT_EQ(thread_.join(), std::nullopt);
        expect_report(WorkerReport::Done, 16, "the computed batch");
    });
    EXPECT_EQ(first_difference(host, scalar_filled(20, 2, id, 900, 16)), -1);
}

// A stop while a batch is computed: the batch before it is delivered, the one
// cut short between its launches is not (its slots keep their guard bytes),
// and the worker ends without asking for more.
TEST_P(GpuWorker, StopDuringABatchDeliversOnlyTheFinishedOne) {
    constexpr uint64_t id = 4243;
    const uint64_t batch = context_->batch_size;
    auto host = guarded_buffer(2 * batch);
    within_watchdog("worker stop", [&] {
        tasks_.send(GpuTaskItem(task_into(host, 0, id, 0, batch)));
        expect_report(WorkerReport::Ready, 0, "after the first batch");
        tasks_.send(GpuTaskItem(task_into(host, batch, id, batch, batch)));
        stop_->store(true);  // the second batch takes far longer than this to compute
        EXPECT_EQ(thread_.join(), std::nullopt);
        const auto done = next_report(0ms);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->kind, WorkerReport::Done);
        EXPECT_EQ(done->count, batch);
        EXPECT_EQ(done->first_slot, 0u);
        EXPECT_EQ(next_report(0ms), std::nullopt) << "nothing after the cut batch";
    });
    EXPECT_EQ(first_difference(host, scalar_filled(2 * batch, 0, id, 0, batch)), -1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GpuWorker,
                         ::testing::Values(Layout{"ZeroCopyRequested", true, DeviceKind::Other},
                                           Layout{"Staging", false, DeviceKind::Other},
                                           Layout{"NvidiaStagingIsBatchBufferZero", false, DeviceKind::Nvidia},
                                           Layout{"VendorText", false, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// A fault in the middle of a buffer that the GPU worker and a CPU task both
// write into: thrown on the scheduler's thread once it has handed out the
// buffer's work, by the CPU task, or by the GPU worker at its batch. The
// other workers are held until it is thrown, so that they write into the
// buffer while the run fails. Each run, on the file the one before left, ends
// with its fault, the buffer goes only after the workers, and the record
// claims only what is on the disk; a rerun then finishes the file.
TEST(GpuWorkerInARun, AFaultMidBufferFailsTheRunOnceTheOtherWorkersAreDone) {
    enum class Where { Scheduler, CpuTask, GpuWorker };
    struct Case {
        Where where;
        const char* fault;
        const char* said;  // the run's failure, as the reader sees it
    };
    std::shared_ptr<GpuContext> context;
    std::string unavailable;
    within_watchdog("context set-up", [&] {
        try {
            context = small_batch_context(parse_gpu_selection("0:0:0"), false);
        } catch (const std::exception& e) {
            unavailable = e.what();
        }
    });
    if (!context) GTEST_SKIP() << "no OpenCL device: " << unavailable;
    // Buffers of 64 nonces (whole 4 KiB sectors); the device takes a batch of the first.
    constexpr uint64_t nonces = 64;
    if (context->batch_size >= nonces) GTEST_SKIP() << "the device's batch fills a buffer: no CPU task beside it";
    HasherTask task;
    task.numeric_id = 7;  // nonces the reference files hold
    task.nonces = nonces;
    task.sector_size = 4096;
    task.cpu_threads = 1;
    task.gpus = {GpuSelection{0, 0, 0}};
    RunHooks hooks;
    hooks.host_processor_device = [](const GpuSelection&) { return false; };  // PoCL stands in for a GPU
    hooks.gpu_init = [context](const std::vector<GpuSelection>&, bool) { return std::vector{context}; };
    const auto& expected = expected_hash_file(7, 0, nonces);
    TempDir dir;
    task.path = dir.str();
    const fs::path file = dir.path() / hash_file_name(7, 0, nonces);
    for (const Case c :
         {Case{Where::Scheduler, "scheduler test fault", "Error: Error: scheduler test fault"},
          Case{Where::CpuTask, "CPU task test fault", "Error: Error: CPU hashing task failed: CPU task test fault"},
          Case{Where::GpuWorker, "GPU worker test fault", "Error: Error: GPU worker test fault"}}) {
        SCOPED_TRACE(c.said);
        std::promise<void> thrown;
        std::shared_future<void> fault_thrown = thrown.get_future().share();
        std::atomic<bool> fired{false};
        auto at = [&](Where where) {
            if (where != c.where) {
                if (where != Where::Scheduler) fault_thrown.wait();
                return;
            }
            if (fired.exchange(true)) return;
            thrown.set_value();
            throw std::runtime_error(c.fault);
        };
        RunHooks failing = hooks;
        failing.scheduler_handed_out = [&] { at(Where::Scheduler); };
        failing.cpu_task = [&] { at(Where::CpuTask); };
        failing.gpu_batch = [&] { at(Where::GpuWorker); };
        RecordingObserver events;
        RunOutcome outcome = RunOutcome::Completed;
        within_watchdog("the failing run", [&] { outcome = run_hashing(task, events, failing); });
        EXPECT_EQ(outcome, RunOutcome::Failed);
        const auto texts = events.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.said), texts.end()) << ::testing::PrintToString(texts);
        EXPECT_TRUE(record_claims_only_what_is_on_disk(file, expected));
    }
    HasherTask rerun = task;  // on the CPU threads alone: quicker here than PoCL
    rerun.gpus.clear();
    rerun.cpu_threads = 2;
    RunOutcome outcome = RunOutcome::Failed;
    within_watchdog("the rerun", [&] { outcome = testing::run_quietly(rerun); });
    ASSERT_EQ(outcome, RunOutcome::Completed);
    EXPECT_TRUE(file_matches(file, expected));
}

// The layouts set up as their device kinds require.
TEST(GpuContextSetup, BufferLayoutFollowsTheDeviceKind) {
    use_pocl_work_group_size("16");
    within_watchdog("context set-up", [] {
        const auto zero_copy = small_batch_context(parse_gpu_selection("0:0:0"), true, DeviceKind::Other);
        EXPECT_TRUE(zero_copy->zero_copy);
        EXPECT_EQ(zero_copy->staging_ptr, nullptr);
        EXPECT_EQ(zero_copy->staging_buffer, nullptr);

        const auto intel = small_batch_context(parse_gpu_selection("0:0:0"), false, DeviceKind::Intel);
        EXPECT_TRUE(intel->zero_copy) << "Intel devices always work zero-copy";
        EXPECT_EQ(intel->staging_ptr, nullptr);

        const auto other = small_batch_context(parse_gpu_selection("0:0:0"), false, DeviceKind::Other);
        EXPECT_FALSE(other->zero_copy);
        EXPECT_NE(other->staging_ptr, nullptr);
        EXPECT_NE(other->staging_buffer, nullptr);
        EXPECT_NE(other->batch_buffers[0], other->staging_buffer);

        const auto nvidia = small_batch_context(parse_gpu_selection("0:0:0"), false, DeviceKind::Nvidia);
        EXPECT_FALSE(nvidia->zero_copy);
        EXPECT_NE(nvidia->staging_ptr, nullptr);
        EXPECT_EQ(nvidia->staging_buffer, nullptr) << "batch buffer 0 is the staging buffer";

        // The same device twice: two contexts with their own buffers.
        const auto both = gpu_init({parse_gpu_selection("0:0:0"), parse_gpu_selection("0:0:0")}, false);
        ASSERT_EQ(both.size(), 2u);
        EXPECT_NE(both[0]->batch_buffers[0], both[1]->batch_buffers[0]);
    });
}

TEST(GpuContextSetup, DeviceKindFromVendorText) {
    EXPECT_EQ(device_kind("NVIDIA Corporation"), DeviceKind::Nvidia);
    EXPECT_EQ(device_kind("some nVidia board"), DeviceKind::Nvidia);
    EXPECT_EQ(device_kind("Intel(R) Corporation"), DeviceKind::Intel);
    EXPECT_EQ(device_kind("GenuineIntel"), DeviceKind::Intel);
    EXPECT_EQ(device_kind("Advanced Micro Devices, Inc."), DeviceKind::Other);
}

}  // namespace
}  // namespace kest
