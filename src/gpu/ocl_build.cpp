/*
 * Turns OpenCL C source into a kernel ready to launch on one device: first a context, then a
 * program compiled in it, then the kernel looked up by name. Each step feeds its handle to the
 * next. A failure at any step leaves as an Error (Gpu), while the handles made so far release
 * themselves.
 */
#include "gpu/ocl_build.h"

#include <fmt/format.h>

#include <string>

#include "common/error.h"
#include "gpu/ocl_status.h"

namespace kest {
namespace {

// Runs while a build error is being put together, so a failed query yields a placeholder text
// instead of a second error that would hide the first.
std::string build_log(cl_program program, cl_device_id device) {
    size_t size = 0;
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS)
        return "(no build log)";
    std::string log(size, '\0');
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) != CL_SUCCESS)
        return "(no build log)";
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return log;
}

}  // namespace

ContextHandle create_device_context(cl_platform_id platform, cl_device_id device) {
    const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, cl_context_properties(platform), 0};
    cl_int status = CL_SUCCESS;
    ContextHandle context(clCreateContext(properties, 1, &device, nullptr, nullptr, &status));
    check(status, "context creation (clCreateContext)");
    return context;
}

ProgramHandle build_program(cl_context context, cl_device_id device, std::string_view source) {
    const char* text = source.data();
    const size_t length = source.size();
    cl_int status = CL_SUCCESS;
    // The length goes along with the pointer because a string_view need not end in a zero.
    ProgramHandle program(clCreateProgramWithSource(context, 1, &text, &length, &status));
    check(status, "program creation (clCreateProgramWithSource)");
    status = clBuildProgram(program.get(), 1, &device, "", nullptr, nullptr);
    if (status != CL_SUCCESS) {
        // The log belongs to the program object, so it is read here, before unwinding releases
        // `program`.
        throw Error(ErrorKind::Gpu,
                    fmt::format("Error: OpenCL program build (clBuildProgram) failed: {}\nBuild log:\n{}",
                                ocl_error_name(status), build_log(program.get(), device)),
                    ocl_error_name(status));
    }
    return program;
}

BuiltKernel build_kernel(cl_platform_id platform, cl_device_id device, std::string_view source) {
    BuiltKernel built;
    built.context = create_device_context(platform, device);
    built.program = build_program(built.context.get(), device, source);
    cl_int status = CL_SUCCESS;
    built.kernel.reset(clCreateKernel(built.program.get(), "calculate_nonces", &status));
    check(status, "kernel creation (clCreateKernel)");
    return built;
}

}  // namespace kest
