#include <gtest/gtest.h>

#include <algorithm>

#include "pipeline/buffer_plan.h"
#include "pipeline/work_share.h"

namespace kest {
namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1073741824;

TEST(BufferPlan, SizingCases) {
    struct Case {
        const char* what;
        BufferPlanInput in;
        uint64_t buffer_count;
        uint64_t buffer_nonces;
    };
    const Case cases[] = {
        {"100 nonces, no limit, ample memory: the file itself in two buffers", {100, 0, 64 * GiB, 0, 1, false}, 2, 50},
        {"1 nonce rounds down to 0 and is raised to one unit", {1, 0, 64 * GiB, 0, 1, false}, 2, 1},
        {"limit below the file", {1000, 16 * MiB, 64 * GiB, 0, 1, false}, 2, 32},
        {"limit not a multiple of the unit", {1000, 16 * MiB + 1000, 64 * GiB, 0, 1, false}, 2, 32},
        {"75% of available memory caps, split over the whole ring", {100000, 0, 8 * GiB, 0, 1, false}, 8, 3072},
        {"GPU run with 512-byte sectors: units of 16 nonces", {1000, 20 * MiB, 64 * GiB, MiB, 8, true}, 2, 32},
        {"20 MiB limit, 64-nonce sectors: one sector per buffer is the floor",
         {1000, 20 * MiB, 64 * GiB, 0, 64, false},
         2,
         64},
        // The ring: buffers of an eighth of the budget, at least MIN_BUFFER_NONCES and
        // at most MAX_BUFFER_NONCES, as many as the budget holds.
        {"1000 nonces: three buffers of the minimum or more", {1000, 0, 64 * GiB, 0, 1, false}, 3, 333},
        {"4096 nonces on 4096-byte sectors: eight buffers of 512", {4096, 0, 64 * GiB, 0, 64, false}, 8, 512},
        {"2048 nonces: eight buffers of the minimum", {2048, 0, 64 * GiB, 0, 64, false}, 8, 256},
        {"a limit of five minimum buffers", {100000, 5 * 64 * MiB, 64 * GiB, 0, 64, false}, 5, 256},
        {"a large file on a large machine: buffers of at most 1 GiB fill 75% of the memory",
         {1000000, 0, 64 * GiB, 0, 64, false},
         48,
         MAX_BUFFER_NONCES},
        {"a 16 GiB limit: sixteen buffers of 1 GiB", {1000000, 16 * GiB, 64 * GiB, 0, 64, false}, 16, 4096},
        {"a 12 GiB limit, not whole buffers: the whole ones",
         {1000000, 12 * GiB + GiB / 2, 64 * GiB, 0, 64, false},
         12,
         4096},
        {"a disk's half of a 16 GiB limit", {1000000, 8 * GiB, 32 * GiB, 0, 64, false}, 8, 4096},
        // With GPUs the largest batch is each buffer's floor and cap, while the memory allows.
        {"GPUs: buffers of the largest batch", {1000000, 0, 512 * GiB, GiB, 64, true, 32768}, 30, 32768},
        {"GPUs: small batches, buffers still up to 1 GiB", {100000, 0, 64 * GiB, GiB, 64, true, 2048}, 24, 4096},
        {"GPUs: a file of two batches, two buffers", {16384, 0, 64 * GiB, GiB, 64, true, 8192}, 2, 8192},
        {"GPUs: a file of one batch, half a batch each", {8192, 0, 64 * GiB, GiB, 64, true, 8192}, 2, 4096},
    };
    for (const Case& c : cases) {
        const BufferPlan plan = plan_buffers(c.in);
        EXPECT_FALSE(plan.limit_too_small) << c.what;
        EXPECT_EQ(plan.buffer_count, c.buffer_count) << c.what;
        EXPECT_EQ(plan.nonces_per_buffer(), c.buffer_nonces) << c.what;
        EXPECT_EQ(plan.total_bytes, plan.buffer_count * plan.buffer_bytes) << c.what;
        // Within the limit unless the limit is below two units (the run then says so).
        const uint64_t two_units = 2 * std::max<uint64_t>(c.in.sector_nonces, c.in.with_gpus ? 16 : 1) * 262144;
        if (c.in.limit >= two_units) {
            EXPECT_LE(plan.total_bytes + (c.in.with_gpus ? c.in.gpu_need : 0), c.in.limit) << c.what;
        }
    }
}

TEST(BufferPlan, GpuLimitBelowOneUnitPlusGpuNeed) {
    EXPECT_TRUE(plan_buffers({1000, MiB, 64 * GiB, 2 * MiB, 8, true}).limit_too_small);
    EXPECT_FALSE(plan_buffers({1000, MiB, 64 * GiB, 2 * MiB, 8, false}).limit_too_small);
}

// A GPU's part of a buffer beside CPU threads: in proportion to the measured
// speeds once known, so that a slow device (a processor's own OpenCL device)
// is not handed a batch that the CPU threads would then wait for.
TEST(GpuShare, TheGpuTakesWhatItFinishesWhenTheCpuThreadsFinishTheRest) {
    struct Case {
        const char* what;
        uint64_t rest, batch;
        bool ready;
        unsigned cpu_threads;
        double gpu, cpu;  // nonces per second; 0: not measured yet
        uint64_t expected;
    };
    const Case cases[] = {
        {"alone: a whole batch", 4096, 1024, true, 0, 0, 0, 1024},
        {"alone: the rest", 100, 1024, true, 0, 50, 0, 100},
        {"beside CPU, unmeasured: a whole batch first", 4096, 1024, false, 1, 0, 0, 1024},
        {"beside CPU, unmeasured, near the end: half", 300, 1024, true, 1, 0, 0, 150},
        {"beside CPU, unmeasured, too little left", 64, 1024, true, 1, 0, 0, 64},
        {"a fast GPU still takes whole batches", 4096, 1024, true, 2, 2000, 200, 1024},
        {"a fast GPU near the end: its part", 1000, 1024, true, 2, 300, 100, 736},
        {"a slow device: its part only", 512, 1024, false, 1, 100, 300, 128},
        {"a slow device, too little left: none", 60, 1024, true, 1, 100, 300, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu_share(c.rest, c.batch, c.ready, c.cpu_threads, c.gpu, c.cpu), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kest
