/*
 * Turns GPU selections into ready OpenCL contexts and releases them again. For each selection it
 * picks the device, may split off part of a host processor, builds the kernel, derives the batch
 * and work sizes, and then allocates one of three buffer layouts: zero-copy, NVIDIA, or a separate
 * staging buffer. The sizes depend on the kernel's work group, so the kernel has to exist before
 * any buffer can be allocated. Handles are stored in the GpuContext as they are created, and its
 * destructor is the one place that frees them.
 */
#include "gpu/gpu_context.h"

#include <algorithm>
#include <cctype>

#include "gpu/gpu_setup.h"
#include "gpu/gpu_sizes.h"
#include "gpu/gpu_selection.h"
#include "gpu/ocl_build.h"
#include "gpu/ocl_platforms.h"
#include "gpu/ocl_status.h"
#include "core/poc_hashing.h"

namespace kest {
namespace {

// Properties of 0 give an in-order queue without profiling: commands run in the order they were
// enqueued.
cl_command_queue create_queue(cl_context context, cl_device_id device, const char* step) {
    cl_int status = CL_SUCCESS;
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &status);
    check(status, step);
    return queue;
}

cl_mem create_buffer(cl_context context, cl_mem_flags flags, size_t bytes, const char* step) {
    cl_int status = CL_SUCCESS;
    cl_mem buffer = clCreateBuffer(context, flags, bytes, nullptr, &status);
    check(status, step);
    return buffer;
}

// A device that is this processor, asked for fewer compute units than it has,
// is split off to that many so that its threads stay on that many cores beside
// the CPU threads. Null when it is not such a device or the implementation
// cannot split it: the smaller batches alone then keep it to that many work
// groups at a time.
cl_device_id part_of_processor(cl_device_id device, uint64_t cores, uint64_t compute_units) {
    // A core count of 0 means all units, so there is nothing to split off. Asking for 4 of 16
    // units goes on to the split; 16 of 16 returns null.
    if (cores == 0 || cores >= compute_units || !device_is_host_processor(device)) return nullptr;
    // One count in the list asks for exactly one sub-device; the final 0 ends the property list
    // itself, after the end marker of the counts.
    const cl_device_partition_property by_counts[] = {
        CL_DEVICE_PARTITION_BY_COUNTS, cl_device_partition_property(cores), CL_DEVICE_PARTITION_BY_COUNTS_LIST_END, 0};
    cl_device_id part = nullptr;
    cl_uint parts = 0;
    if (clCreateSubDevices(device, by_counts, 1, &part, &parts) != CL_SUCCESS || parts != 1) return nullptr;
    return part;
}

}  // namespace

// Every handle is tested because creation may have stopped at any step. In the NVIDIA layout
// staging_buffer is null, so the shared buffer is released once, through batch_buffers. The
// sub-device goes last, after the queues made on it.
GpuContext::~GpuContext() {
    if (compute_queue) clReleaseCommandQueue(compute_queue);
    if (transfer_queue) clReleaseCommandQueue(transfer_queue);
    if (kernel) clReleaseKernel(kernel);
    if (staging_buffer) clReleaseMemObject(staging_buffer);
    for (cl_mem buffer : batch_buffers) {
        if (buffer) clReleaseMemObject(buffer);
    }
    if (sub_device) clReleaseDevice(sub_device);
}

size_t get_kernel_work_group_size(cl_kernel kernel, cl_device_id device) {
    size_t size = 0;
    check(clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof size, &size, nullptr),
          "kernel work-group size (CL_KERNEL_WORK_GROUP_SIZE)");
    return size;
}

size_t run_work_group_size(cl_kernel kernel, cl_device_id device) {
    const size_t largest = get_kernel_work_group_size(kernel, device);
    if (!device_is_host_processor(device)) return largest;
    size_t multiple = 1;
    check(clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, sizeof multiple,
                                   &multiple, nullptr),
          "kernel work-group multiple (CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE)");
    // A reported multiple of 0 would divide by zero in the next line.
    multiple = std::max<size_t>(multiple, 1);
    // With a multiple of 48 the 64 nonces round up to 96, with 8 they stay 64; the kernel's own
    // limit still caps the result.
    return std::min(largest, (PROCESSOR_WORK_GROUP + multiple - 1) / multiple * multiple);
}

// The tests run in order, so a vendor text containing both words counts as NVIDIA.
DeviceKind device_kind(std::string_view vendor) {
    std::string lower(vendor);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower.find("nvidia") != std::string::npos) return DeviceKind::Nvidia;
    if (lower.find("intel") != std::string::npos) return DeviceKind::Intel;
    return DeviceKind::Other;
}

std::shared_ptr<GpuContext> create_gpu_context(const GpuSelection& selection, bool zero_copy,
                                               std::optional<DeviceKind> kind,
                                               std::optional<size_t> smaller_work_group) {
    const SelectedDevice selected = select_device(selection);
    // Read from the whole device before any split, since both the split and the batch size compare
    // the requested cores with this total.
    const uint64_t compute_units = device_compute_units(selected.device);
    const DeviceKind device_kind_used = kind.value_or(device_kind(device_text(selected.device, CL_DEVICE_VENDOR)));

    // Filled step by step; a failure releases what exists so far.
    auto gpu = std::make_shared<GpuContext>();
    // Stored in the context at once, so that an exception in a later step still releases it.
    gpu->sub_device = part_of_processor(selected.device, selection.cores, compute_units);
    const cl_device_id device = gpu->sub_device ? gpu->sub_device : selected.device;
    gpu->device = device;

    // The context and program handles go out of scope at the end: the queues,
    // kernel and buffers keep what they need alive.
    const ContextHandle context = create_device_context(selected.platform, device);
    const ProgramHandle program = build_program(context.get(), device, kernel_source());
    gpu->compute_queue = create_queue(context.get(), device, "compute queue creation (clCreateCommandQueue)");
    gpu->transfer_queue = create_queue(context.get(), device, "transfer queue creation (clCreateCommandQueue)");
    cl_int status = CL_SUCCESS;
    gpu->kernel = clCreateKernel(program.get(), "calculate_nonces", &status);
    check(status, "kernel creation (clCreateKernel)");
    const size_t largest_work_group = run_work_group_size(gpu->kernel, device);
    // The caller's value can only lower the work group; a larger one is cut to the device's.
    const size_t work_group_size = std::min(smaller_work_group.value_or(largest_work_group), largest_work_group);

    gpu->zero_copy = zero_copy || device_kind_used == DeviceKind::Intel;
    gpu->batch_size = gpu_batch_size(cores_used(selection.cores, compute_units), work_group_size);
    gpu->local_work_size = {work_group_size, 1, 1};
    // A batch of 304 nonces with work groups of 100 gives a global size of 400. The kernel is
    // launched in one dimension, so the other two entries stay 1.
    gpu->global_work_size = {gpu_global_size(gpu->batch_size, work_group_size), 1, 1};
    const size_t bytes = gpu->batch_size * NONCE_SIZE;

    // Both batch buffers are mapped directly for reading in this layout, so staging_ptr stays
    // null.
    if (gpu->zero_copy) {
        for (cl_mem& buffer : gpu->batch_buffers)
            buffer = create_buffer(context.get(), CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, bytes,
                                   "batch buffer creation (clCreateBuffer)");
        return gpu;
    }

    gpu->staging_buffer = create_buffer(context.get(), CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, bytes,
                                        "staging buffer creation (clCreateBuffer)");
    // The blocking map makes the pointer valid on return. It is kept in staging_ptr for later
    // reads into host memory.
    void* mapped = clEnqueueMapBuffer(gpu->transfer_queue, gpu->staging_buffer, CL_TRUE, CL_MAP_READ, 0, bytes, 0,
                                      nullptr, nullptr, &status);
    check(status, "staging buffer mapping (clEnqueueMapBuffer)");
    gpu->staging_ptr = static_cast<uint8_t*>(mapped);

    if (device_kind_used == DeviceKind::Nvidia) {
        // The staging buffer is batch buffer 0 itself; the context keeps one reference.
        gpu->batch_buffers[0] = gpu->staging_buffer;
        // Clearing the handle prevents a second release and also marks this layout:
        // gpu_hash_and_transfer_to_host recognises it by a null staging_buffer without zero-copy.
        gpu->staging_buffer = nullptr;
    } else {
        gpu->batch_buffers[0] =
            create_buffer(context.get(), CL_MEM_READ_WRITE, bytes, "batch buffer creation (clCreateBuffer)");
    }
    gpu->batch_buffers[1] =
        create_buffer(context.get(), CL_MEM_READ_WRITE, bytes, "batch buffer creation (clCreateBuffer)");
    return gpu;
}

// If one selection fails, the exception destroys the vector and with it the contexts already
// created.
std::vector<std::shared_ptr<GpuContext>> gpu_init(const std::vector<GpuSelection>& gpus, bool zero_copy) {
    std::vector<std::shared_ptr<GpuContext>> contexts;
    contexts.reserve(gpus.size());
    for (const auto& selection : gpus) contexts.push_back(create_gpu_context(selection, zero_copy));
    return contexts;
}

}  // namespace kest
