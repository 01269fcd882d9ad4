// A device whose kernel work-group size is not a multiple of 16 (PoCL with
// POCL_MAX_WORK_GROUP_SIZE set by CTest, 12 when run alone): batches are whole
// 16-nonce groups, the global size whole work groups, and the nonces correct.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "gpu/gpu_setup.h"
#include "gpu/gpu_selection.h"
#include "gpu/gpu_sizes.h"
#include "gpu_test_support.h"
#include "gpu/gpu_transfer.h"
#include "watchdog.h"

namespace kest {
namespace {

using namespace kest::testing;

const bool work_group_size_set = use_pocl_work_group_size("12");

TEST(GpuOddWorkGroupSize, FullBatchMatchesTheReference) {
    const size_t wgs = std::strtoul(std::getenv("POCL_MAX_WORK_GROUP_SIZE"), nullptr, 10);
    ASSERT_NE(wgs % 16, 0u) << "this test is for work-group sizes that are not multiples of 16";
    within_watchdog("odd work-group size", [&] {
        const auto context = create_gpu_context(parse_gpu_selection("0:0:0"), false, DeviceKind::Other);
        ASSERT_EQ(context->local_work_size[0], wgs);
        EXPECT_EQ(context->batch_size % 16, 0u);
        EXPECT_GE(context->batch_size, context->global_work_size[0] - wgs + 1) << "no needless work group";
        EXPECT_EQ(context->global_work_size[0] % wgs, 0u);
        EXPECT_GE(context->global_work_size[0], context->batch_size);

        // The whole batch, so that the last work group is partly beyond it.
        const size_t count = context->batch_size;
        auto host = guarded_buffer(count + 2);
        const GpuTask task = task_into(host, 1, 42, 1 << 20, count);
        gpu_hash(*context, task);
        gpu_transfer_to_host(*context, 1, task);
        EXPECT_EQ(first_difference(host, scalar_filled(count + 2, 1, 42, 1 << 20, count)), -1);
    });
}

}  // namespace
}  // namespace kest
