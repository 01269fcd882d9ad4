// Every OpenCL failure, selection error and malformed GPU selection is
// thrown as a GpuError, never ends the process: the window runs the same
// pipeline and must survive it. The message is the whole text for the user.
#pragma once

#include <stdexcept>
#include <string>

namespace kest {

struct GpuError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace kest
