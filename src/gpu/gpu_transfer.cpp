#include "gpu/gpu_transfer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>

#include "gpu/gpu_launch.h"
#include "gpu/ocl_handles.h"
#include "gpu/ocl_status.h"
#include "core/poc_hashing.h"

namespace kest {
namespace {

using Clock = std::chrono::steady_clock;
using EventHandle = OclHandle<cl_event, clReleaseEvent>;

// A launch covers at most this many chain steps (at least 256 launches per
// batch), which keeps every launch short on a device that also drives a display.
constexpr int MAX_STEPS_PER_LAUNCH = 32;
// A launch should last about this long: a stop waits for the launches in
// flight, so this bounds the wait on any device (a slow one gets launches of
// fewer steps), while a launch still lasts long against the cost of starting one.
constexpr auto LAUNCH_TARGET = std::chrono::milliseconds(100);
// Launches queued ahead of the device, so that it never waits for the host.
constexpr size_t LAUNCHES_AHEAD = 2;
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
    check(clSetKernelArg(context.kernel, 0, sizeof(cl_mem), &buffer), "kernel argument 0 (clSetKernelArg)");
    check(clSetKernelArg(context.kernel, 1, sizeof start_nonce, &start_nonce), "kernel argument 1 (clSetKernelArg)");
    check(clSetKernelArg(context.kernel, 2, sizeof numeric_id_be, &numeric_id_be),
          "kernel argument 2 (clSetKernelArg)");
    check(clSetKernelArg(context.kernel, 5, sizeof nonces, &nonces), "kernel argument 5 (clSetKernelArg)");
}

void enqueue_steps(GpuContext& context, int start, int end, cl_event* done) {
    const cl_int first = start, last = end;
    check(clSetKernelArg(context.kernel, 3, sizeof first, &first), "kernel argument 3 (clSetKernelArg)");
    check(clSetKernelArg(context.kernel, 4, sizeof last, &last), "kernel argument 4 (clSetKernelArg)");
    check(clEnqueueNDRangeKernel(context.compute_queue, context.kernel, 1, nullptr, context.global_work_size.data(),
                                 context.local_work_size.data(), 0, nullptr, done),
          "kernel launch (clEnqueueNDRangeKernel)");
}

namespace {

struct Launch {
    EventHandle done;
    int steps = 0;
    Clock::time_point enqueued;
};

Launch enqueue_launch(GpuContext& context, int start, int end) {
    cl_event event = nullptr;
    enqueue_steps(context, start, end, &event);
    return Launch{EventHandle(event), end - start + 1, Clock::now()};
}

// Waits for the oldest launch and sizes the next ones from its time: it ran
// from its enqueueing, or from the end of the one before, to now.
void retire_launch(GpuContext& context, std::deque<Launch>& in_flight, Clock::time_point& previous_end) {
    cl_event event = in_flight.front().done.get();
    check(clWaitForEvents(1, &event), "waiting for a kernel launch (clWaitForEvents)");
    const Clock::time_point now = Clock::now();
    const auto took = now - std::max(previous_end, in_flight.front().enqueued);
    const double per_step = std::chrono::duration<double>(took).count() / in_flight.front().steps;
    const double fitting = std::chrono::duration<double>(LAUNCH_TARGET).count() / std::max(per_step, 1e-9);
    context.steps_per_launch = int(std::clamp(fitting, 1.0, double(MAX_STEPS_PER_LAUNCH)));
    previous_end = now;
    in_flight.pop_front();
}

}  // namespace

bool run_batch(GpuContext& context, size_t index, const GpuTask& task, const StopCheck& stop) {
    set_batch_arguments(context, index, task);
    std::deque<Launch> in_flight;
    Clock::time_point previous_end{};
    int next = 0;  // the first chain step not launched yet
    try {
        while (next <= LAST_STEP) {
            if (in_flight.size() >= LAUNCHES_AHEAD) retire_launch(context, in_flight, previous_end);
            if (stop && stop()) break;
            const int end = std::min(next + context.steps_per_launch - 1, LAST_STEP);
            in_flight.push_back(enqueue_launch(context, next, end));
            next = end + 1;
        }
        while (!in_flight.empty()) retire_launch(context, in_flight, previous_end);
    } catch (...) {
        clFinish(context.compute_queue);  // no launch outlives the call
        throw;
    }
    return next > LAST_STEP;
}

bool gpu_hash(GpuContext& context, const GpuTask& task, const StopCheck& stop) {
    std::lock_guard lock(context.mutex);
    return run_batch(context, 0, task, stop);
}

bool gpu_hash_and_transfer_to_host(GpuContext& context, size_t index, const GpuTask& task, const GpuTask& previous,
                                   const StopCheck& stop) {
    std::lock_guard lock(context.mutex);
    uint8_t* pending = fetch_pending(context, index);
    // With the NVIDIA layout batch buffer 0 is the staging buffer: a batch
    // launched into it would overwrite the copy being unpacked (writing a
    // mapped buffer is undefined in OpenCL; PoCL shows the clobbering), so
    // that one is unpacked before the launch.
    const bool launch_into_staging = !context.zero_copy && !context.staging_buffer && index == 0;
    if (launch_into_staging) unpack_shuffle_scatter(pending, context.batch_size, previous);
    finish(context.transfer_queue, "waiting for the transfer (clFinish)");
    // The device computes the new batch, launch by launch from a thread of its
    // own, while this one unpacks the previous batch.
    auto launched = std::async(std::launch::async, [&] { return run_batch(context, index, task, stop); });
    try {
        if (!launch_into_staging) unpack_shuffle_scatter(pending, context.batch_size, previous);
    } catch (...) {
        launched.wait();
        throw;
    }
    const bool complete = launched.get();
    if (context.zero_copy) mem_unmap_gpu_to_host(index, context, pending);
    finish(context.compute_queue, "waiting for the batch (clFinish)");
    return complete;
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
    void* mapped = clEnqueueMapBuffer(context.transfer_queue, context.batch_buffers[1 - index], CL_TRUE, CL_MAP_READ, 0,
                                      batch_bytes(context), 0, nullptr, nullptr, &status);
    check(status, "batch mapping (clEnqueueMapBuffer)");
    return static_cast<uint8_t*>(mapped);
}

void mem_unmap_gpu_to_host(size_t index, GpuContext& context, uint8_t* mapped) {
    check(clEnqueueUnmapMemObject(context.compute_queue, context.batch_buffers[1 - index], mapped, 0, nullptr, nullptr),
          "batch unmapping (clEnqueueUnmapMemObject)");
}

}  // namespace kest
