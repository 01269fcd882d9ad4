// The per-buffer check against a real device's largest allocation. PoCL with
// POCL_MEMORY_LIMIT=1 has 1 GiB of memory and a 256 MiB largest allocation;
// with POCL_MAX_WORK_GROUP_SIZE=1024 the kernel's work-group size is 1024, so
// one core's batch is 1024 nonces (exactly 256 MiB) and two cores' is twice that.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/error.h"
#include "gpu/gpu_selection.h"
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

TEST(GpuLimits, PerBufferCheckUsesTheBatchTheRunAllocates) {
    within_watchdog("gpu_get_info", [] {
        const auto one_core = gpu_get_info({parse_gpu_selection("0:0:1")});
        ASSERT_EQ(one_core.lines.size(), 2u);
        EXPECT_NE(one_core.lines[1].find("Total=1024 MiB, Usage=512 MiB"), std::string::npos) << one_core.lines[1];
        for (const std::string selection : {"0:0:0", "0:0:2", "0:0:9"}) {
            const std::string requested = selection.substr(4);
            try {
                gpu_get_info({parse_gpu_selection(selection)});
                ADD_FAILURE() << selection << " passed";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind, ErrorKind::Gpu);
                EXPECT_EQ(std::string(e.what()),
                          "Error: Requested per-buffer size 536870912 bytes exceeds device max alloc 268435456 bytes.\n"
                          "Reduce GPU cores (current: " + requested + ") or try --zcb for zero-copy mode.");
            }
        }
    });
}

}  // namespace
}  // namespace kest
