// The enumeration every view shares, so that "p:d" means the same device in
// the listing, the window's list, the run's check and its set-up.
#pragma once

#include <CL/cl.h>

#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_selection.h"

namespace kest {

// clGetPlatformIDs; CL_PLATFORM_NOT_FOUND_KHR is retried up to five more
// times, two seconds apart (an ICD may still be starting); the environment
// variable KEST_OPENCL_RETRY_WAIT_MS sets another wait in milliseconds (a
// malformed value keeps 2 s). Throws Error (Gpu).
std::vector<cl_platform_id> get_platforms();

// The device type named by OCL_DEFAULT_DEVICE_TYPE (trimmed: CPU, GPU,
// ACCELERATOR, CUSTOM, DEFAULT, ALL), CL_DEVICE_TYPE_ALL when unset;
// nullopt for any other value.
std::optional<cl_device_type> default_device_type();

// clGetDeviceIDs with the default device type. Throws Error (Gpu), also for an
// unknown OCL_DEFAULT_DEVICE_TYPE.
std::vector<cl_device_id> get_devices(cl_platform_id platform);

// A text query as is; "Not available" for CL_KERNEL_ARG_INFO_NOT_AVAILABLE,
// else the error's name. Never throws.
std::string platform_text(cl_platform_id platform, cl_platform_info param);
std::string device_text(cl_device_id device, cl_device_info param);

// Whether the device is the host processor itself (CL_DEVICE_TYPE_CPU, e.g.
// PoCL); false when its type cannot be read (treated as a device of its own).
bool device_is_host_processor(cl_device_id device);

// Numeric device queries; throw Error (Gpu) naming `step`.
cl_uint device_compute_units(cl_device_id device);
cl_ulong device_ulong(cl_device_id device, cl_device_info param, const char* step);

struct SelectedDevice {
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
};

// The platform and device of a GPU selection. Throws Error (Gpu) "Error: Selected
// OpenCL platform N doesn't exist; ..." or "Error: Selected OpenCL device N
// doesn't exist on platform P; ...", listing what exists and naming --opencl.
SelectedDevice select_device(const GpuSelection& selection);

}  // namespace kest
