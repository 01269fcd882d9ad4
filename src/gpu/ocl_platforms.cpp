/*
 * Finds OpenCL platforms and devices and answers queries about them. The two list functions ask
 * for a count first and then fetch that many ids; select_device runs both to turn a pair of
 * indexes into ids. Text queries return a failure as text, the numeric ones throw, and the
 * host-processor test answers false. The environment is read afresh on each call, so a device
 * index keeps its meaning only while OCL_DEFAULT_DEVICE_TYPE stays the same.
 */
#include "gpu/ocl_platforms.h"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "gpu/ocl_status.h"
#include "system/text.h"

namespace kest {
namespace {

constexpr cl_int PLATFORM_NOT_FOUND_KHR = -1001;
constexpr int PLATFORM_RETRIES = 5;
constexpr const char* LISTING_HINT = "kest-hasher --opencl lists the platforms and their devices.";

// The wait before each retry: 2 s, or KEST_OPENCL_RETRY_WAIT_MS milliseconds
// (tests that have no platform set it so that they do not sleep ten seconds).
std::chrono::milliseconds platform_retry_wait() {
    const char* text = std::getenv("KEST_OPENCL_RETRY_WAIT_MS");
    if (!text || !*text) return std::chrono::seconds(2);
    char* end = nullptr;
    const long long millis = std::strtoll(text, &end, 10);
    // The whole text must be a number: "250" gives 250 ms, while "250ms" stops at the "m" and
    // falls back to 2 s. Zero is accepted and retries without a pause.
    if (*end != '\0' || millis < 0) return std::chrono::seconds(2);
    return std::chrono::milliseconds(millis);
}

std::string query_failure_text(cl_int status) {
    return status == CL_KERNEL_ARG_INFO_NOT_AVAILABLE ? "Not available" : ocl_error_name(status);
}

// A returned string without the terminating zero the query includes.
std::string without_terminator(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// A text query of clGetPlatformInfo or clGetDeviceInfo: its size first, then the text.
template <class Object, class Param>
std::string info_text(cl_int (*query)(Object, Param, size_t, void*, size_t*), Object object, Param param) {
    // The first call passes no buffer and gets only the length, terminator included; the string is
    // then sized to match before the second call fills it.
    size_t size = 0;
    cl_int status = query(object, param, 0, nullptr, &size);
    if (status != CL_SUCCESS) return query_failure_text(status);
    std::string text(size, '\0');
    status = query(object, param, size, text.data(), nullptr);
    if (status != CL_SUCCESS) return query_failure_text(status);
    return without_terminator(std::move(text));
}

}  // namespace

std::vector<cl_platform_id> get_platforms() {
    cl_uint count = 0;
    cl_int status = clGetPlatformIDs(0, nullptr, &count);
    // Any other status, success included, leaves the loop at once. With the default wait, a
    // machine without a platform sleeps five times 2 s, so 10 s pass before the check below
    // throws.
    for (int retry = 0; status == PLATFORM_NOT_FOUND_KHR && retry < PLATFORM_RETRIES; ++retry) {
        std::this_thread::sleep_for(platform_retry_wait());
        status = clGetPlatformIDs(0, nullptr, &count);
    }
    check(status, "platform list (clGetPlatformIDs)");
    std::vector<cl_platform_id> platforms(count);
    // OpenCL rejects a request for zero entries, so an empty list skips the second call.
    if (count > 0) check(clGetPlatformIDs(count, platforms.data(), nullptr), "platform list (clGetPlatformIDs)");
    return platforms;
}

std::optional<cl_device_type> default_device_type() {
    const char* value = std::getenv("OCL_DEFAULT_DEVICE_TYPE");
    if (!value) return CL_DEVICE_TYPE_ALL;
    // Spaces around the name are dropped but case counts: " GPU " selects GPUs, while "gpu"
    // matches nothing and ends in nullopt.
    const std::string_view name = trim_white_space(value);
    if (name == "CPU") return CL_DEVICE_TYPE_CPU;
    if (name == "GPU") return CL_DEVICE_TYPE_GPU;
    if (name == "ACCELERATOR") return CL_DEVICE_TYPE_ACCELERATOR;
    if (name == "CUSTOM") return CL_DEVICE_TYPE_CUSTOM;
    if (name == "DEFAULT") return CL_DEVICE_TYPE_DEFAULT;
    if (name == "ALL") return CL_DEVICE_TYPE_ALL;
    return std::nullopt;
}

std::vector<cl_device_id> get_devices(cl_platform_id platform) {
    const auto type = default_device_type();
    // This check always throws, since the status passed is a fixed error code; `*type` below
    // therefore has a value.
    if (!type) check(CL_INVALID_DEVICE_TYPE, "device list (OCL_DEFAULT_DEVICE_TYPE)");
    cl_uint count = 0;
    const cl_int status = clGetDeviceIDs(platform, *type, 0, nullptr, &count);
    // No device of the type is an empty list, not a failure.
    if (status == CL_DEVICE_NOT_FOUND) return {};
    check(status, "device list (clGetDeviceIDs)");
    std::vector<cl_device_id> devices(count);
    if (count > 0)
        check(clGetDeviceIDs(platform, *type, count, devices.data(), nullptr), "device list (clGetDeviceIDs)");
    return devices;
}

std::string platform_text(cl_platform_id platform, cl_platform_info param) {
    return info_text(clGetPlatformInfo, platform, param);
}

std::string device_text(cl_device_id device, cl_device_info param) { return info_text(clGetDeviceInfo, device, param); }

bool device_is_host_processor(cl_device_id device) {
    cl_device_type type = 0;
    const cl_int status = clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
    if (status != CL_SUCCESS) return false;
    // The type is a set of bits, and a CPU device may also carry CL_DEVICE_TYPE_DEFAULT, so the
    // bit is tested instead of comparing the whole value.
    return (type & CL_DEVICE_TYPE_CPU) != 0;
}

cl_uint device_compute_units(cl_device_id device) {
    cl_uint units = 0;
    check(clGetDeviceInfo(device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr),
          "compute units (CL_DEVICE_MAX_COMPUTE_UNITS)");
    return units;
}

cl_ulong device_ulong(cl_device_id device, cl_device_info param, const char* step) {
    cl_ulong value = 0;
    // Fits only parameters whose result is a cl_ulong: a larger result makes the query fail, and a
    // narrower one would fill just part of `value`.
    check(clGetDeviceInfo(device, param, sizeof value, &value, nullptr), step);
    return value;
}

SelectedDevice select_device(const GpuSelection& selection) {
    const auto platforms = get_platforms();
    // Indexes count from zero, so with two platforms 0 and 1 pass and 2 is refused. An empty list
    // refuses every index and is reported as "none".
    if (selection.platform >= platforms.size()) {
        std::string listed;
        for (size_t k = 0; k < platforms.size(); ++k)
            listed += (k ? ", " : "") + std::to_string(k) + " (" + platform_text(platforms[k], CL_PLATFORM_NAME) + ")";
        throw Error(ErrorKind::Gpu, "Error: Selected OpenCL platform " + std::to_string(selection.platform) +
                                        " doesn't exist; the platforms are: " + (listed.empty() ? "none" : listed) +
                                        ". " + LISTING_HINT);
    }
    // Device indexes count within one platform, so the platform has to be settled before its
    // devices are listed and the second index is checked.
    const auto devices = get_devices(platforms[selection.platform]);
    if (selection.device >= devices.size()) {
        std::string listed;
        for (size_t k = 0; k < devices.size(); ++k)
            listed += (k ? ", " : "") + std::to_string(k) + " (" + device_text(devices[k], CL_DEVICE_NAME) + ")";
        throw Error(ErrorKind::Gpu, "Error: Selected OpenCL device " + std::to_string(selection.device) +
                                        " doesn't exist on platform " + std::to_string(selection.platform) +
                                        "; its devices are: " + (listed.empty() ? "none" : listed) + ". " +
                                        LISTING_HINT);
    }
    return {platforms[selection.platform], devices[selection.device]};
}

}  // namespace kest
