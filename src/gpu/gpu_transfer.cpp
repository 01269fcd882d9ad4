#include "gpu/gpu_transfer.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "gpu/gpu_launch.h"
#include "gpu/ocl_status.h"
#include "core/poc_hashing.h"

namespace kest {
namespace {

// Each launch covers this many chain steps; 256 launches per batch keep
// every launch short on a device that also drives a display.
constexpr int STEPS_PER_LAUNCH = 32;
constexpr int LAST_STEP = int(NUM_HASHES);  // the final hash and the mask
constexpr size_t READ_PIECE_BYTES = size_t(256) << 20;

size_t batch_bytes(const GpuContext& context) { return context.batch_size * NONCE_SIZE; }

void finish(cl_command_queue queue, const char* step) { check(clFinish(queue), step); }

// The pending batch in host memory: read into the staging area, or mapped.
uint8_t* fetch_pending(GpuContext& context, size_t index) {
    if (context.zero_copy) return mem_map_gpu_to_host(index, context);
    if (!context.staging_ptr) throw std::logic_error("GPU context without zero-copy has no staging area");
    mem_transfer_gpu_to_host(index, context, context.staging_ptr, batch_bytes(context));
    return context.staging_ptr;
}

}  // namespace

void set_batch_arguments(GpuContext& context, size_t index, const GpuTask& task) {
    const cl_mem buffer = context.batch_buffers[index];
    const cl_ulong start_nonce = task.start_nonce;
    const cl_ulong numeric_id_be = __builtin_bswap64(task.numeric_id);
    const cl_ulong nonces = task.nonce_count;
    check(clSetKernelArg(context.kernel, 0, sizeof buffer, &buffer), "kernel argument 0 (clSetKernelArg)");
    check(clSetKernelArg(context.kernel, 1, sizeof start_nonce, &start_nonce), "kernel argument 1 (clSetKernelArg)");
    check(clSetKernelArg(context.kernel, 2, sizeof numeric_id_be, &numeric_id_be),
          "kernel argument 2 (clSetKernelArg)");
    check(clSetKernelArg(context.kernel, 5, sizeof nonces, &nonces), "kernel argument 5 (clSetKernelArg)");
}

void enqueue_steps(GpuContext& context, int start, int end) {
    const cl_int first = start, last = end;
    check(clSetKernelArg(context.kernel, 3, sizeof first, &first), "kernel argument 3 (clSetKernelArg)");
    check(clSetKernelArg(context.kernel, 4, sizeof last, &last), "kernel argument 4 (clSetKernelArg)");
    check(clEnqueueNDRangeKernel(context.compute_queue, context.kernel, 1, nullptr, context.global_work_size.data(),
                                 context.local_work_size.data(), 0, nullptr, nullptr),
          "kernel launch (clEnqueueNDRangeKernel)");
}

void enqueue_batch(GpuContext& context, size_t index, const GpuTask& task) {
    set_batch_arguments(context, index, task);
    for (int start = 0; start < LAST_STEP; start += STEPS_PER_LAUNCH) {
        const bool last = start + STEPS_PER_LAUNCH >= LAST_STEP;
        enqueue_steps(context, start, last ? LAST_STEP : start + STEPS_PER_LAUNCH - 1);
    }
}

void gpu_hash(GpuContext& context, const GpuTask& task) {
    std::lock_guard lock(context.mutex);
    enqueue_batch(context, 0, task);
    finish(context.compute_queue, "waiting for the batch (clFinish)");
}

void gpu_hash_and_transfer_to_host(GpuContext& context, size_t index, const GpuTask& task,
                                   const GpuTask& previous) {
    std::lock_guard lock(context.mutex);
    uint8_t* pending = fetch_pending(context, index);
    // With the NVIDIA layout batch buffer 0 is the staging buffer: a batch
    // launched into it would overwrite the copy being unpacked (writing a
    // mapped buffer is undefined in OpenCL; PoCL shows the clobbering), so
    // that one is unpacked before the launch.
    const bool launch_into_staging = !context.zero_copy && !context.staging_buffer && index == 0;
    if (launch_into_staging) unpack_shuffle_scatter(pending, context.batch_size, previous);
    enqueue_batch(context, index, task);
    finish(context.transfer_queue, "waiting for the transfer (clFinish)");
    // The device computes the new batch meanwhile.
    if (!launch_into_staging) unpack_shuffle_scatter(pending, context.batch_size, previous);
    if (context.zero_copy) mem_unmap_gpu_to_host(index, context, pending);
    finish(context.compute_queue, "waiting for the batch (clFinish)");
}

void gpu_transfer_to_host(GpuContext& context, size_t index, const GpuTask& previous) {
    std::lock_guard lock(context.mutex);
    uint8_t* pending = fetch_pending(context, index);
    if (!context.zero_copy) finish(context.transfer_queue, "waiting for the transfer (clFinish)");
    unpack_shuffle_scatter(pending, context.batch_size, previous);
    if (context.zero_copy) {
        mem_unmap_gpu_to_host(index, context, pending);
        finish(context.compute_queue, "waiting for the unmap (clFinish)");
    }
}

void mem_transfer_gpu_to_host(size_t index, GpuContext& context, uint8_t* destination, size_t bytes) {
    const cl_mem source = context.batch_buffers[1 - index];
    for (size_t offset = 0; offset < bytes; offset += READ_PIECE_BYTES) {
        const size_t piece = std::min(READ_PIECE_BYTES, bytes - offset);
        check(clEnqueueReadBuffer(context.transfer_queue, source, CL_FALSE, offset, piece, destination + offset, 0,
                                  nullptr, nullptr),
              "batch read (clEnqueueReadBuffer)");
    }
    finish(context.transfer_queue, "waiting for the transfer (clFinish)");
}

uint8_t* mem_map_gpu_to_host(size_t index, GpuContext& context) {
    cl_int status = CL_SUCCESS;
    void* mapped = clEnqueueMapBuffer(context.transfer_queue, context.batch_buffers[1 - index], CL_TRUE, CL_MAP_READ,
                                      0, batch_bytes(context), 0, nullptr, nullptr, &status);
    check(status, "batch mapping (clEnqueueMapBuffer)");
    return static_cast<uint8_t*>(mapped);
}

void mem_unmap_gpu_to_host(size_t index, GpuContext& context, uint8_t* mapped) {
    check(clEnqueueUnmapMemObject(context.compute_queue, context.batch_buffers[1 - index], mapped, 0, nullptr,
                                  nullptr),
          "batch unmapping (clEnqueueUnmapMemObject)");
}

}  // namespace kest
