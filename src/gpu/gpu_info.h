// One OpenCL device as offered for selection.
#pragma once

#include <cstdint>
#include <string>

namespace kest {

struct GpuInfo {
    std::string id;  // "{platform index}:{device index}:{compute units}": how the window remembers the device
    std::string name;
    std::string vendor;
    bool host_processor = false;  // the device is this processor itself (CL_DEVICE_TYPE_CPU, e.g. PoCL)
    uint64_t platform = 0;        // index in the OpenCL platform list
    uint64_t device = 0;          // index in that platform's device list
    uint32_t compute_units = 0;   // 0: not known
};

}  // namespace kest
