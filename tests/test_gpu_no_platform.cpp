// No OpenCL platform installed: the ICD loader is pointed at an empty vendor
// directory. After the retries the window's list is empty and a run's check
// fails with the platform query's error. The retries wait 100 ms here
// (KEST_OPENCL_RETRY_WAIT_MS) instead of 2 s, so five of them take 0.5 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "gpu/gpu_selection.h"
#include "gpu/ocl_devices.h"
#include "watchdog.h"

namespace kest {
namespace {

const bool no_vendors = [] {
    setenv("OCL_ICD_VENDORS", "/nonexistent/kest-no-opencl-vendors", 1);
    setenv("KEST_OPENCL_RETRY_WAIT_MS", "100", 1);
    return true;
}();

TEST(GpuNoPlatform, ListIsEmptyAndRunCheckFailsAfterRetries) {
    kest::testing::within_watchdog("no platform", [] {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(get_gpu_list().empty());
        // Only five waits add up to 500 ms: four would be 400 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500))
            << "five retries, 100 ms apart";
        try {
            gpu_get_info({parse_gpu_selection("0:0:0")});
            ADD_FAILURE() << "gpu_get_info passed without a platform";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error: OpenCL platform list (clGetPlatformIDs) failed: CL_PLATFORM_NOT_FOUND_KHR");
            EXPECT_EQ(e.kind, ErrorKind::Gpu);
            EXPECT_EQ(e.cause, "CL_PLATFORM_NOT_FOUND_KHR");
        }
    });
}

}  // namespace
}  // namespace kest
