// Owning handles for OpenCL objects made only for the length of a call.
#pragma once

#include <CL/cl.h>

#include <memory>
#include <type_traits>

namespace kest {

template <class Handle, cl_int (*Release)(Handle)>
struct OclReleaser {
    void operator()(Handle handle) const { Release(handle); }
};

template <class Handle, cl_int (*Release)(Handle)>
using OclHandle = std::unique_ptr<std::remove_pointer_t<Handle>, OclReleaser<Handle, Release>>;

using ContextHandle = OclHandle<cl_context, clReleaseContext>;
using ProgramHandle = OclHandle<cl_program, clReleaseProgram>;
using KernelHandle = OclHandle<cl_kernel, clReleaseKernel>;
using QueueHandle = OclHandle<cl_command_queue, clReleaseCommandQueue>;
using MemHandle = OclHandle<cl_mem, clReleaseMemObject>;

}  // namespace kest
