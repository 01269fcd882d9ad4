// Device discovery on the installed OpenCL platform (PoCL here): the listing,
// the window's list, a run's check and its errors, GPU selections, sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "gpu/gpu_context.h"
#include "common/error.h"
#include "gpu/gpu_setup.h"
#include "gpu/gpu_sizes.h"
#include "gpu/gpu_selection.h"
#include "gpu_test_support.h"
#include "gpu/ocl_build.h"
#include "gpu/ocl_devices.h"
#include "gpu/ocl_platforms.h"
#include "watchdog.h"

namespace kest {
namespace {

using namespace kest::testing;

const bool work_group_size_set = use_pocl_work_group_size("16");

// The text of the Error that `body` throws, or "" when it throws none.
template <class Body>
std::string gpu_error_of(Body&& body) {
    try {
        body();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

struct Device {
    std::string name, vendor;
    cl_uint compute_units = 0;
};

// Platform 0, device 0, read straight from OpenCL.
Device first_device() {
    cl_platform_id platform;
    check(clGetPlatformIDs(1, &platform, nullptr), "test platform");
    cl_device_id device;
    check(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), "test device");
    Device d;
    d.name = device_text(device, CL_DEVICE_NAME);
    d.vendor = device_text(device, CL_DEVICE_VENDOR);
    d.compute_units = device_compute_units(device);
    return d;
}

// Restores OCL_DEFAULT_DEVICE_TYPE when the test ends.
struct DeviceTypeVariable {
    explicit DeviceTypeVariable(const char* value) { setenv("OCL_DEFAULT_DEVICE_TYPE", value, 1); }
    ~DeviceTypeVariable() { unsetenv("OCL_DEFAULT_DEVICE_TYPE"); }
};

TEST(GpuList, FindsTheDeviceWithAllItsComputeUnits) {
    const Device device = first_device();
    const auto list = get_gpu_list();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].id, "0:0:" + std::to_string(device.compute_units));
    EXPECT_EQ(list[0].platform, 0u);
    EXPECT_EQ(list[0].device, 0u);
    EXPECT_EQ(list[0].compute_units, device.compute_units);
    EXPECT_EQ(list[0].name, device.name);
    EXPECT_EQ(list[0].vendor, device.vendor);
    EXPECT_EQ(list[0].name.find('\0'), std::string::npos);
}

// PoCL's device is a CPU: the variable (trimmed) picks it or hides it; an
// unknown type fails the device query, which the list skips and a run reports.
TEST(GpuList, DefaultDeviceTypeFromTheEnvironment) {
    const size_t all = get_gpu_list().size();
    {
        DeviceTypeVariable type(" CPU ");
        EXPECT_EQ(get_gpu_list().size(), all);
    }
    {
        DeviceTypeVariable type("ACCELERATOR");
        EXPECT_TRUE(get_gpu_list().empty());
    }
    {
        DeviceTypeVariable type("bogus");
        EXPECT_TRUE(get_gpu_list().empty());
        EXPECT_NE(gpu_error_of([] { gpu_get_info({parse_gpu_selection("0:0:0")}); }).find("OCL_DEFAULT_DEVICE_TYPE"),
                  std::string::npos);
    }
}

TEST(PlatformInfo, ListsPlatformDeviceAndKernelWorkGroupSize) {
    const Device device = first_device();
    ::testing::internal::CaptureStdout();
    within_watchdog("listing", [] { platform_info(); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string expected_device = "OCL:   device 0, " + device.vendor + " - " + device.name + "\n";
    EXPECT_TRUE(std::regex_search(out, std::regex("^OCL: platform 0, [^\n]+ - OpenCL [^\n]+\n"))) << out;
    EXPECT_NE(out.find(expected_device + "OCL:     cores=" + std::to_string(device.compute_units) +
                       ",kernel_workgroupsize=16\nOCL:\n"),
              std::string::npos)
        << out;
}

// The worked estimate on this device: WGS 16, all compute units for 0, up to
// twice as many for a larger count; two batch buffers of 256 KiB per nonce.
TEST(GpuGetInfo, DescribesEachGpuAndSumsItsMemory) {
    const Device device = first_device();
    const uint64_t cu = device.compute_units;
    GpuMemoryEstimate estimate;
    within_watchdog("gpu_get_info", [&] {
        estimate = gpu_get_info({parse_gpu_selection("0:0:0"), parse_gpu_selection("0:0:100")});
    });
    ASSERT_EQ(estimate.lines.size(), 4u);
    const std::string head = "GPU: " + device.vendor + " - " + device.name;
    EXPECT_EQ(estimate.lines[0], head + " [using " + std::to_string(cu) + " of " + std::to_string(cu) + " cores]");
    EXPECT_TRUE(std::regex_match(
        estimate.lines[1], std::regex("     GPU-RAM: Total=[0-9]+ MiB, Usage=" + std::to_string(cu * 8) + " MiB")))
        << estimate.lines[1];
    EXPECT_EQ(estimate.lines[2], head + " [using " + std::to_string(2 * cu) + " of " + std::to_string(cu) + " cores]");
    EXPECT_EQ(estimate.bytes, (cu + 2 * cu) * 16 * 2 * NONCE_SIZE);
    EXPECT_EQ(gpu_get_info({}).bytes, 0u);
}

// Selection errors, in the check and in the set-up alike.
TEST(GpuSelection, MissingPlatformOrDeviceIsAnError) {
    // The message lists what exists (index 0 at least) and names the listing.
    const std::string listing = ": 0 \\(.+\\. kest-hasher --opencl lists the platforms and their devices\\.";
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"9:0:0", "Error: Selected OpenCL platform 9 doesn't exist; the platforms are" + listing},
             {"0:9:0", "Error: Selected OpenCL device 9 doesn't exist on platform 0; its devices are" + listing}}) {
        const std::string& selection = text;  // a reference the lambdas below can capture
        const std::regex expected(message);
        const std::string info = gpu_error_of([&] { gpu_get_info({parse_gpu_selection(selection)}); });
        EXPECT_TRUE(std::regex_match(info, expected)) << info;
        EXPECT_EQ(gpu_error_of([&] { gpu_init({parse_gpu_selection(selection)}, false); }), info) << selection;
    }
}

TEST(GpuSelectionText, ParsesThreeUnsignedNumbers) {
    struct Case {
        std::string text;
        GpuSelection expected;
    };
    for (const auto& c : std::vector<Case>{{"0:1:36", {0, 1, 36}},
                                           {"+1:+2:+3", {1, 2, 3}},
                                           {"2:0:0:ignored:too", {2, 0, 0}},
                                           {"0:0:18446744073709551615", {0, 0, ~0ull}}}) {
        const GpuSelection selection = parse_gpu_selection(c.text);
        EXPECT_EQ(selection.platform, c.expected.platform) << c.text;
        EXPECT_EQ(selection.device, c.expected.device) << c.text;
        EXPECT_EQ(selection.cores, c.expected.cores) << c.text;
    }
}

// A malformed GPU selection is an error that quotes it; runs only ever get parsed selections.
TEST(GpuSelectionText, MalformedTextIsAnErrorQuotingIt) {
    for (const std::string text :
         {"0:x:1", "1:2", "-1:0:0", "", "0:0:", "0: 1:2", "++1:0:0", "0:0:18446744073709551616"}) {
        const std::string quoted = "\"" + text + "\"";
        EXPECT_NE(gpu_error_of([&] { parse_gpu_selection(text); }).find(quoted), std::string::npos) << quoted;
    }
}

TEST(GpuBuild, FailedBuildCarriesTheBuildLog) {
    cl_platform_id platform;
    check(clGetPlatformIDs(1, &platform, nullptr), "test platform");
    cl_device_id device;
    check(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), "test device");
    const std::string message = gpu_error_of([&] {
        build_kernel(platform, device, "__kernel void calculate_nonces(__global uint* b) { b[0] = no_such_name; }");
    });
    EXPECT_NE(message.find("clBuildProgram"), std::string::npos) << message;
    EXPECT_NE(message.find("CL_BUILD_PROGRAM_FAILURE"), std::string::npos) << message;
    EXPECT_NE(message.find("no_such_name"), std::string::npos) << "the compiler's log: " << message;
}

TEST(OclStatus, FailedCallNamesStepAndError) {
    EXPECT_EQ(gpu_error_of([] { check(CL_OUT_OF_RESOURCES, "batch read (clEnqueueReadBuffer)"); }),
              "Error: OpenCL batch read (clEnqueueReadBuffer) failed: CL_OUT_OF_RESOURCES");
    EXPECT_EQ(ocl_error_name(-1001), "CL_PLATFORM_NOT_FOUND_KHR");
    EXPECT_EQ(ocl_error_name(-9999), "CL_UNKNOWN_ERROR (-9999)");
    EXPECT_NO_THROW(check(CL_SUCCESS, "anything"));
}

// Batch sizes: bounded by the kernel's 32-bit addressing, whole 16-nonce
// groups, a global size that whole work groups cover.
TEST(GpuSizes, BatchAndGlobalSize) {
    struct Case {
        uint64_t cores;
        size_t wgs, batch, global;
    };
    for (const auto& c : std::vector<Case>{{36, 256, 9216, 9216},
                                           {2, 16, 32, 32},
                                           {2, 12, 32, 36},
                                           {2, 20, 48, 60},
                                           {1, 1, 16, 16},
                                           {0, 64, 16, 64},
                                           {200, 256, 32768, 32768},
                                           {~0ull, 1024, 32768, 32768},
                                           {3, 10923, 32768, 32769}}) {
        EXPECT_EQ(gpu_batch_size(c.cores, c.wgs), c.batch) << c.cores << " x " << c.wgs;
        EXPECT_EQ(gpu_global_size(c.batch, c.wgs), c.global) << c.cores << " x " << c.wgs;
    }
    EXPECT_EQ(cores_used(0, 36), 36u);
    EXPECT_EQ(cores_used(100, 36), 36u);
    EXPECT_EQ(cores_estimated(100, 36), 72u);
    EXPECT_EQ(cores_estimated(50, 36), 50u);
}

// The two device-memory checks, as numbers (PoCL cannot be made to fail the
// second without failing the first: its largest allocation is a quarter of
// its memory).
TEST(GpuSizes, BudgetChecksPerBufferThenDeviceMemory) {
    constexpr uint64_t GiB = uint64_t(1) << 30;
    // 36 compute units, WGS 256: 0:0:0 counts 36 cores, 4608 MiB.
    EXPECT_EQ(check_gpu_budget(0, 36, 256, 4 * GiB, 16 * GiB).memory_used, 4608ull << 20);
    // 0:0:100 allocates 36 cores' batch but the estimate counts 72.
    const GpuBudget doubled = check_gpu_budget(100, 36, 256, 4 * GiB, 16 * GiB);
    EXPECT_EQ(doubled.cores, 72u);
    EXPECT_EQ(doubled.memory_used, 2 * 18432 * NONCE_SIZE);
    // The batch that will be allocated, 2 × 256 × 256 KiB = 128 MiB, fits a
    // 128 MiB limit exactly and fails one byte less, whatever the request above 2.
    EXPECT_NO_THROW(check_gpu_budget(0, 2, 256, 128 << 20, 16 * GiB));
    EXPECT_EQ(gpu_error_of([&] { check_gpu_budget(5, 2, 256, (128 << 20) - 1, 16 * GiB); }),
              "Error: Requested per-buffer size 134217728 bytes exceeds device max alloc 134217727 bytes.\n"
              "Reduce GPU cores (current: 5) or try --zcb for zero-copy mode.");
    EXPECT_EQ(gpu_error_of([&] { check_gpu_budget(0, 36, 256, 4 * GiB, 4 * GiB); }),
              "Error: Not enough GPU-memory. Please reduce number of cores.");
    // Each buffer is counted at most 32768 nonces (8 GiB).
    EXPECT_EQ(check_gpu_budget(0, 200, 256, 8 * GiB, 64 * GiB).memory_used, 16 * GiB);
}

}  // namespace
}  // namespace kest
