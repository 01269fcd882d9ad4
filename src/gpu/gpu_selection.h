// The GPU selection "platform_id:device_id:cores" that --gpu takes, the
// window builds and a run's task carries.
#pragma once

#include <cstdint>
#include <string>

namespace kest {

struct GpuSelection {
    uint64_t platform = 0;  // index in the OpenCL platform list
    uint64_t device = 0;    // index in that platform's device list
    uint64_t cores = 0;     // compute units to use; 0: all of them
};

// Splits at ":"; pieces beyond the third are ignored. Each of the three is an
// unsigned 64-bit decimal, an optional leading "+" allowed. Throws Error (Usage)
// quoting the text when it has fewer pieces or a piece is not such a number.
GpuSelection parse_gpu_selection(const std::string& text);

// "platform:device:cores", as parse_gpu_selection reads it.
std::string gpu_selection_text(const GpuSelection& selection);

}  // namespace kest
