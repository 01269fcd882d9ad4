#include <gtest/gtest.h>

#include "pipeline/buffer_plan.h"

namespace kest {
namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1073741824;

TEST(BufferPlan, SizingCases) {
    struct Case {
        const char* what;
        BufferPlanInput in;
        uint64_t total_bytes;
    };
    const Case cases[] = {
        {"100 nonces, no limit, ample memory: the file itself", {100, 0, 64 * GiB, 0, 1, false}, 100 * 262144},
        {"1 nonce rounds down to 0 and is raised to one unit", {1, 0, 64 * GiB, 0, 1, false}, 524288},
        {"limit below the file", {1000, 16 * MiB, 64 * GiB, 0, 1, false}, 16 * MiB},
        {"limit not a multiple of the unit", {1000, 16 * MiB + 1000, 64 * GiB, 0, 1, false}, 16 * MiB},
        {"75% of available memory caps", {100000, 0, 8 * GiB, 0, 1, false}, 6 * GiB},
        {"GPU run with 512-byte sectors: units of 16 nonces", {1000, 20 * MiB, 64 * GiB, MiB, 8, true}, 16 * MiB},
    };
    for (const Case& c : cases) {
        const BufferPlan plan = plan_buffers(c.in);
        EXPECT_FALSE(plan.limit_too_small) << c.what;
        EXPECT_EQ(plan.total_bytes, c.total_bytes) << c.what;
    }
    // 20 MiB limit, 64-nonce sectors: one unit is 32 MiB, the floor.
    EXPECT_EQ(plan_buffers({1000, 20 * MiB, 64 * GiB, 0, 64, false}).total_bytes, 32 * MiB);
    EXPECT_EQ(plan_buffers({1000, 20 * MiB, 64 * GiB, 0, 64, false}).nonces_per_buffer(), 64u);
    EXPECT_EQ(plan_buffers({100, 0, 64 * GiB, 0, 1, false}).nonces_per_buffer(), 50u);
}

TEST(BufferPlan, GpuLimitBelowOneUnitPlusGpuNeed) {
    EXPECT_TRUE(plan_buffers({1000, MiB, 64 * GiB, 2 * MiB, 8, true}).limit_too_small);
    EXPECT_FALSE(plan_buffers({1000, MiB, 64 * GiB, 2 * MiB, 8, false}).limit_too_small);
}

}  // namespace
}  // namespace kest
