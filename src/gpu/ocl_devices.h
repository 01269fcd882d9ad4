// The three read-only views of the installed OpenCL devices. Nothing they
// create outlives the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu_info.h"
#include "gpu/gpu_selection.h"

namespace kest {

// The --opencl listing, printed to standard output ("OCL: platform ...").
// Throws Error (Gpu) naming the failed step and the OpenCL error.
void platform_info();

// Every device of every platform, in platform then device order; builds
// nothing and prints nothing. Empty when there is no platform; a platform
// whose devices cannot be listed is skipped. Throws Error (Gpu) when a device's
// compute units cannot be read.
std::vector<GpuInfo> get_gpu_list();

// Whether the selected device is the host processor itself
// (CL_DEVICE_TYPE_CPU, e.g. PoCL). Throws Error (Gpu) as gpu_get_info does.
bool gpu_is_host_processor(const GpuSelection& gpu);

// What the GPUs of one run will take.
struct GpuMemoryEstimate {
    uint64_t bytes = 0;              // device memory, summed over the list
    uint64_t largest_batch = 0;      // nonces of the largest batch among the devices
    std::vector<std::string> lines;  // the "GPU: ..." and "     GPU-RAM: ..." lines, without line breaks
};

// Checks each GPU selection (selection, per-buffer size, device memory) and
// describes it. Throws Error (Gpu) with the user's message ("Error: Selected
// OpenCL platform doesn't exist.", ...) when one fails.
GpuMemoryEstimate gpu_get_info(const std::vector<GpuSelection>& gpus);

}  // namespace kest
