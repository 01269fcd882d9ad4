// One OpenCL device as offered for selection.
#pragma once

#include <string>

namespace kest {

struct GpuInfo {
    std::string id;  // "{platform index}:{device index}:{compute units}"
    std::string name;
    std::string vendor;
    bool host_processor = false;  // the device is this processor itself (CL_DEVICE_TYPE_CPU, e.g. PoCL)
};

}  // namespace kest
