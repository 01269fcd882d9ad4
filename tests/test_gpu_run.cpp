// Whole runs with the OpenCL device (PoCL here), alone and beside the CPU
// tasks, checked byte for byte against files built from the scalar generator;
// and the program's GPU options as a user meets them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "hashfile/hash_file.h"
#include "pipeline/hasher.h"
#include "gpu/gpu_setup.h"
#include "gpu_test_support.h"
#include "pipeline_fixture.h"
#include "program_run.h"
#include "pipeline/run_hooks.h"
#include "watchdog.h"
#include "pipeline/writer.h"
#include "system/machine.h"

namespace kest {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kId = 0x5EED;
constexpr uint64_t kStart = 1000;

struct GpuRunCase {
    const char* name;
    uint8_t cpu_threads;
    bool zero_copy;
    uint64_t memory_limit;  // small limits make many buffers with partial batches
    uint64_t nonces;
    // The buffer layout; by default the one the device's vendor text gives
    // (PoCL names an Intel vendor, so it always works zero-copy).
    std::optional<DeviceKind> layout = std::nullopt;
};

void PrintTo(const GpuRunCase& c, std::ostream* os) { *os << c.name; }

HasherTask gpu_task(const TempDir& dir, const GpuRunCase& c) {
    HasherTask task;
    task.path = dir.str();
    task.numeric_id = kId;
    task.start_nonce = kStart;
    task.nonces = c.nonces;
    task.cpu_threads = c.cpu_threads;
    task.gpus = {GpuSelection{0, 0, 0}};
    task.zero_copy = c.zero_copy;
    task.memory_limit = c.memory_limit;
    task.direct_io = false;
    return task;
}

// The last line of the run that starts with `prefix`; empty when none.
std::string log_line_starting(const testing::RecordingObserver& events, const std::string& prefix) {
    std::string found;
    for (const std::string& text : events.texts()) {
        if (text.rfind(prefix, 0) == 0) found = text;
    }
    return found;
}

// PoCL's device is this processor, which a run leaves out beside CPU threads;
// here it stands in for a GPU of its own.
class GpuRun : public ::testing::TestWithParam<GpuRunCase> {
protected:
    void SetUp() override {
        hooks_.host_processor_device = [](const GpuSelection&) { return false; };
    }
    RunHooks hooks_;
};

TEST_P(GpuRun, TheFileEqualsTheCpuOnlyFile) {
    const GpuRunCase& c = GetParam();
    if (c.memory_limit != 0 && testing::on_intel_opencl()) {
        GTEST_SKIP() << "Intel's runtime works zero-copy, so the host holds the device's batch buffers (64 MiB for "
                        "its work groups of 128), which the small limit cannot hold";
    }
    TempDir dir;
    // Small batches on any device, so that the buffers are shared with the CPU threads.
    hooks_.gpu_init = [&c](const std::vector<GpuSelection>& gpus, bool zero_copy) {
        std::vector<std::shared_ptr<GpuContext>> contexts;
        for (const auto& gpu : gpus) contexts.push_back(testing::small_batch_context(gpu, zero_copy, c.layout));
        return contexts;
    };
    testing::RecordingObserver events;
    const RunOutcome outcome = run_hashing(gpu_task(dir, c), events, hooks_);
    ASSERT_EQ(outcome, RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(dir.path() / hash_file_name(kId, kStart, c.nonces),
                                      testing::expected_hash_file(kId, kStart, c.nonces)));
    // The first batch of every buffer goes to the device; the CPU threads get
    // the rest of a buffer larger than that batch.
    const std::string shares = log_line_starting(events, "Nonces hashed:");
    EXPECT_EQ(shares.find(", GPU 1 0 ("), std::string::npos) << shares;
    if (c.cpu_threads > 0 && c.memory_limit == 0) {
        EXPECT_EQ(shares.find("CPU 0 ("), std::string::npos) << shares;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GpuRun,
                         ::testing::Values(GpuRunCase{"GpuOnly", 0, false, 0, 100},
                                           GpuRunCase{"GpuAndCpu", 1, false, 0, 100},
                                           GpuRunCase{"GpuOnlyZeroCopy", 0, true, 0, 100},
                                           GpuRunCase{"GpuAndCpuZeroCopy", 1, true, 0, 100},
                                           // Buffers of 16 nonces, below one batch of the device.
                                           GpuRunCase{"SmallBuffersGpuAndCpu", 1, false, 16 << 20, 72},
                                           // A pinned staging area that the batches are read into.
                                           GpuRunCase{"StagingGpuOnly", 0, false, 0, 100, DeviceKind::Other},
                                           GpuRunCase{"StagingGpuAndCpu", 1, false, 0, 100, DeviceKind::Other},
                                           // The first batch buffer is the staging area itself.
                                           GpuRunCase{"NvidiaLayoutGpuAndCpu", 1, false, 0, 100, DeviceKind::Nvidia}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device under test is this processor. Beside CPU threads on every
// allowed core it would only take their cores: the run leaves it out and says
// so. Beside fewer CPU threads it hashes on the cores they leave free, held to
// them, and both sides take part.
TEST(GpuBesideCpu, AProcessorDeviceHashesOnlyOnTheCoresTheCpuThreadsLeaveFree) {
    const unsigned allowed = allowed_core_count();
    if (allowed < 2) GTEST_SKIP() << "one allowed core: no core can be left free";
    for (const unsigned cpu_threads : {allowed, allowed - 1}) {
        SCOPED_TRACE(cpu_threads);
        TempDir dir;
        RunHooks hooks;
        // Small batches, so that the CPU threads get the rest of each buffer.
        hooks.gpu_init = [](const std::vector<GpuSelection>& gpus, bool zero_copy) {
            std::vector<std::shared_ptr<GpuContext>> contexts;
            for (const auto& gpu : gpus) contexts.push_back(testing::small_batch_context(gpu, zero_copy));
            return contexts;
        };
        GpuRunCase c{"GpuAndCpu", uint8_t(cpu_threads), false, 0, 256};
        testing::RecordingObserver events;
        ASSERT_EQ(run_hashing(gpu_task(dir, c), events, hooks), RunOutcome::Completed);
        EXPECT_TRUE(testing::file_matches(dir.path() / hash_file_name(kId, kStart, c.nonces),
                                          testing::expected_hash_file(kId, kStart, c.nonces)));
        const std::string note = log_line_starting(events, "Note: the OpenCL device 0:0:0 is this processor");
        const std::string shares = log_line_starting(events, "Nonces hashed:");
        if (cpu_threads == allowed) {
            EXPECT_NE(note.find("it is left out of this run"), std::string::npos) << note;
            EXPECT_EQ(shares, "") << "no GPU took part";
        } else {
            EXPECT_NE(note.find("it hashes on 1 core that the CPU threads leave free"), std::string::npos) << note;
            EXPECT_NE(shares, "");
            EXPECT_EQ(shares.find("CPU 0 ("), std::string::npos) << shares;
            EXPECT_EQ(shares.find(", GPU 1 0 ("), std::string::npos) << shares;
        }
    }
}

// Held to fewer compute units than it has, a processor device is split off to
// that many where the implementation can (both PoCL and Intel's runtime can).
TEST(GpuBesideCpu, AProcessorDeviceHeldToFewerCoresIsASubDevice) {
    const GpuSelection whole{0, 0, 0};
    const auto all = testing::small_batch_context(whole, false);
    cl_uint units = 0;
    ASSERT_EQ(clGetDeviceInfo(all->device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr), CL_SUCCESS);
    EXPECT_EQ(all->sub_device, nullptr);
    if (units < 2) GTEST_SKIP() << "a device of one compute unit cannot be split";
    const auto part = testing::small_batch_context(GpuSelection{0, 0, 1}, false);
    ASSERT_NE(part->sub_device, nullptr);
    EXPECT_EQ(part->device, part->sub_device);
    ASSERT_EQ(clGetDeviceInfo(part->device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr), CL_SUCCESS);
    EXPECT_EQ(units, 1u);
}

// A file whose record says 64 of 96 nonces are written: the GPU finishes the rest.
TEST(GpuResume, AnIncompleteFileIsFinishedByTheGpu) {
    TempDir dir;
    const GpuRunCase c{"GpuOnly", 0, false, 0, 96};
    const std::vector<uint8_t>& expected = testing::expected_hash_file(kId, kStart, c.nonces);
    std::vector<uint8_t> partial = expected;
    for (size_t scoop = 0; scoop < NUM_SCOOPS; ++scoop) {
        std::memset(partial.data() + (scoop * c.nonces + 64) * SCOOP_SIZE, 0, (c.nonces - 64) * SCOOP_SIZE);
    }
    encode_resume_record(partial.data() + partial.size() - 8, 64);
    const fs::path file = dir.path() / hash_file_name(kId, kStart, c.nonces);
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(partial.data()), std::streamsize(partial.size()));
    }
    ASSERT_EQ(read_resume_info(file.string()).value, 64u);

    ASSERT_EQ(testing::run_quietly(gpu_task(dir, c)), RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(file, expected));
}

// An OpenCL failure in the middle of the run (the device's queue is gone)
// ends the run as a failure that names the step, instead of a hang or a crash.
TEST(GpuFailure, AnOpenClErrorDuringTheRunEndsItAsAFailure) {
    TempDir dir;
    RunHooks hooks;
    hooks.host_processor_device = [](const GpuSelection&) { return false; };  // beside a CPU thread
    hooks.gpu_init = [](const std::vector<GpuSelection>& gpus, bool zero_copy) {
        auto contexts = gpu_init(gpus, zero_copy);
        for (auto& context : contexts) {
            clReleaseCommandQueue(context->compute_queue);
            context->compute_queue = nullptr;
        }
        return contexts;
    };
    testing::RecordingObserver events;
    const HasherTask task = gpu_task(dir, GpuRunCase{"GpuAndCpu", 1, false, 0, 100});
    RunOutcome outcome = RunOutcome::Completed;
    testing::within_watchdog("a run whose device fails", [&] { outcome = run_hashing(task, events, hooks); });
    EXPECT_EQ(outcome, RunOutcome::Failed);

    std::string error;
    for (const RunEvent& event : events.events()) {
        if (const auto* failed = std::get_if<run_event::Failed>(&event)) error = failed->error.text();
    }
    EXPECT_EQ(error.rfind("Error: OpenCL ", 0), 0u) << error;
    EXPECT_NE(error.find("CL_INVALID_COMMAND_QUEUE"), std::string::npos) << error;
}

// ---- The program ----

using testing::ProcessResult;
using testing::run_program;

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(GpuProgram, OpenClListsThePlatformItsDeviceAndItsCores) {
    const ProcessResult result = run_program({"--opencl"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("OCL: platform 0, ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\nOCL:   device 0, "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nOCL:     cores="), std::string::npos) << result.out;
    // PoCL's as the tests set it; Intel's runtime has its own.
    EXPECT_NE(result.out.find(testing::on_intel_opencl() ? ",kernel_workgroupsize=" : ",kernel_workgroupsize=16\n"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(result.out.ends_with("\nOCL:\n")) << result.out;
}

// The command a user types: direct i/o, the GPU alone.
TEST(GpuProgram, MakesACorrectFileWithTheGpuAlone) {
    TempDir dir;
    const ProcessResult result =
        run_program({"--id", "7", "--sn", "0", "--n", "64", "--gpu", "0:0:0", "--path", dir.str()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\nGPU: "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\n     GPU-RAM: Total="), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[using 0 of "), std::string::npos) << "no CPU threads: " << result.out;
    EXPECT_TRUE(testing::file_matches(dir.path() / "7_0_64", testing::expected_hash_file(7, 0, 64)));
}

TEST(GpuProgram, SelectionErrorsEndWithStatusOneAndLeaveNoFile) {
    struct Case {
        const char* gpu;
        const char* message;
    };
    for (const Case& c : {Case{"9:0:0", "Error: Selected OpenCL platform 9 doesn't exist; the platforms are: 0 ("},
                          Case{"0:9:0",
                               "Error: Selected OpenCL device 9 doesn't exist on platform 0; its devices "
                               "are: 0 ("}}) {
        TempDir dir;
        const ProcessResult result =
            run_program({"--id", "7", "--sn", "0", "--n", "64", "--gpu", "0:0:0", "--gpu", c.gpu, "--path", dir.str()});
        EXPECT_EQ(result.status, 1) << c.gpu << result.out << result.err;
        EXPECT_NE(result.out.find(std::string("\n") + c.message), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("kest-hasher --opencl lists"), std::string::npos) << result.out;
        EXPECT_TRUE(has_line(result.out, "Shutting down...")) << result.out;
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.gpu;
    }
}

TEST(GpuProgram, AMemoryLimitBelowTheGpusShareIsAFailure) {
    TempDir dir;
    const ProcessResult result =
        run_program({"--id", "7", "--sn", "0", "--n", "64", "--gpu", "0:0:0", "--mem", "1MiB", "--path", dir.str()});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(has_line(result.out, "Error: Insufficient host memory for GPU hashing!")) << result.out;
    EXPECT_TRUE(has_line(result.out, "Shutting down...")) << result.out;
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(GpuProgram, AMalformedGpuSelectionIsAUsageErrorThatQuotesIt) {
    const ProcessResult result = run_program({"--id", "7", "--sn", "0", "--n", "64", "--gpu", "0:x:1"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("0:x:1"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kest
