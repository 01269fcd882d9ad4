// The per-device state of one run: context, built kernel, two in-order
// queues, two batch buffers and, unless zero-copy, a pinned staging area that
// stays mapped for the whole run.
#pragma once

#include <CL/cl.h>  // the library sets CL_TARGET_OPENCL_VERSION for all its users

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/gpu_selection.h"
#include "gpu/gpu_sizes.h"

namespace kest {

struct GpuContext {
    GpuContext() = default;
    GpuContext(const GpuContext&) = delete;
    GpuContext& operator=(const GpuContext&) = delete;
    ~GpuContext();  // queues first, then kernel, staging buffer, batch buffers and sub-device

    // Held by the worker for each whole operation and by the scheduler while
    // it reads batch_size.
    std::mutex mutex;

    cl_device_id device = nullptr;
    // The part of a processor device that the run holds to its cores
    // (clCreateSubDevices); it is `device` then, and released with the context.
    cl_device_id sub_device = nullptr;
    cl_command_queue compute_queue = nullptr;   // kernel launches, unmapping
    cl_command_queue transfer_queue = nullptr;  // reads and maps of batch buffers
    cl_kernel kernel = nullptr;
    cl_mem staging_buffer = nullptr;  // kept only for a device neither zero-copy nor NVIDIA
    uint8_t* staging_ptr = nullptr;   // mapped staging area; null when zero-copy
    std::array<cl_mem, 2> batch_buffers{};
    std::array<size_t, 3> local_work_size{};
    std::array<size_t, 3> global_work_size{};
    size_t batch_size = 0;  // nonces per batch: whole 16-nonce groups, at most MAX_GPU_BATCH_NONCES
    bool zero_copy = false;
    // Chain steps per kernel launch, set from the launches' own times so that
    // one lasts about LAUNCH_TARGET (gpu_transfer.cpp); 1 until the first is timed.
    int steps_per_launch = 1;
};

// One context per GPU selection, in the same order; the same device named
// twice gets two. Throws Error (Gpu) on selection errors and OpenCL failures
// (naming the step and the OpenCL error; a failed build carries its log).
std::vector<std::shared_ptr<GpuContext>> gpu_init(const std::vector<GpuSelection>& gpus, bool zero_copy);

// CL_KERNEL_WORK_GROUP_SIZE of `kernel` on `device`.
size_t get_kernel_work_group_size(cl_kernel kernel, cl_device_id device);

// The work group a run launches with: the kernel's largest on a GPU. On a
// device that is the host processor a work group runs on one thread, so the
// largest (thousands of nonces) would put a batch smaller than it on one core
// and make batches of gigabytes: it is PROCESSOR_WORK_GROUP nonces there,
// rounded up to the kernel's preferred multiple.
size_t run_work_group_size(cl_kernel kernel, cl_device_id device);
constexpr size_t PROCESSOR_WORK_GROUP = 64;

}  // namespace kest
