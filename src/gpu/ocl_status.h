// OpenCL status codes as text, and the one way a failed call becomes an Error (Gpu).
#pragma once

#include <CL/cl.h>

#include <string>
#include <string_view>

namespace kest {

// "CL_OUT_OF_RESOURCES" and the like; "CL_UNKNOWN_ERROR (<code>)" otherwise.
std::string ocl_error_name(cl_int status);

// Throws Error (Gpu)("Error: OpenCL <step> failed: <name>") unless status is CL_SUCCESS.
void check(cl_int status, std::string_view step);

}  // namespace kest
