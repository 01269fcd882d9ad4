// The device memory a run's estimate counts is that of the batches the run
// allocates. PoCL with POCL_MEMORY_LIMIT=1 has 1 GiB of memory; with
// POCL_MAX_WORK_GROUP_SIZE=1024 the kernel's largest work group is 1024, but
// PoCL's device is this processor, so the run launches work groups of 64 (one
// per thread) and one core's batch is 64 nonces: two batch buffers of 16 MiB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "common/error.h"
#include "gpu/gpu_context.h"
#include "gpu/gpu_selection.h"
#include "gpu/gpu_setup.h"
#include "gpu_test_support.h"
#include "gpu/ocl_devices.h"
#include "watchdog.h"

namespace kest {
namespace {

using namespace kest::testing;

const bool limits_set = [] {
    setenv("POCL_MEMORY_LIMIT", "1", 1);
    setenv("POCL_MAX_WORK_GROUP_SIZE", "1024", 1);
    return true;
}();

TEST(GpuLimits, TheEstimateCountsTheBatchesTheRunAllocates) {
    within_watchdog("gpu_get_info", [] {
        for (const auto& [selection, usage] :
             {std::pair{"0:0:1", "Total=1024 MiB, Usage=32 MiB"}, std::pair{"0:0:2", "Total=1024 MiB, Usage=64 MiB"}}) {
            const auto estimate = gpu_get_info({parse_gpu_selection(selection)});
            ASSERT_EQ(estimate.lines.size(), 2u);
            EXPECT_NE(estimate.lines[1].find(usage), std::string::npos) << estimate.lines[1];
            const auto context = create_gpu_context(parse_gpu_selection(selection), false);
            EXPECT_EQ(estimate.largest_batch, context->batch_size) << selection;
            EXPECT_EQ(context->local_work_size[0], PROCESSOR_WORK_GROUP) << selection;
        }
    });
}

}  // namespace
}  // namespace kest
