// Building calculate_nonces for one device.
#pragma once

#include <CL/cl.h>

#include <string_view>

#include "gpu/kernel_source.h"
#include "gpu/ocl_handles.h"

namespace kest {

struct BuiltKernel {
    ContextHandle context;
    ProgramHandle program;
    KernelHandle kernel;
};

// A context for the platform and this one device, `source` built for it with
// empty options, and its calculate_nonces kernel. Throws Error (Gpu) naming the
// failed step; a failed build carries the build log.
BuiltKernel build_kernel(cl_platform_id platform, cl_device_id device, std::string_view source = kernel_source());

// A context for the platform and this one device.
ContextHandle create_device_context(cl_platform_id platform, cl_device_id device);

// `source` built for `device` in `context`.
ProgramHandle build_program(cl_context context, cl_device_id device, std::string_view source);

}  // namespace kest
