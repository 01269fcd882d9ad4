// How many nonces a GPU computes per batch, and how many cores a
// GPU selection's core count means.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

// Largest batch: the kernel addresses a device buffer with 32-bit signed indices.
constexpr uint64_t MAX_GPU_BATCH_NONCES = 32768;
// The kernel interleaves nonces in groups of this many.
constexpr uint64_t NONCES_VECTOR = 16;

// Cores a run uses: all compute units for 0, else at most the compute units.
uint64_t cores_used(uint64_t requested, uint64_t compute_units);

// Cores the memory estimate counts: all compute units for 0, else at most
// twice the compute units.
uint64_t cores_estimated(uint64_t requested, uint64_t compute_units);

// Nonces per batch: cores × work-group size, at most MAX_GPU_BATCH_NONCES
// (the kernel's 32-bit addressing), rounded up to whole 16-nonce groups (the
// kernel writes groups whole), never 0.
size_t gpu_batch_size(uint64_t cores, size_t work_group_size);

// Nonces per batch as the memory estimate counts them: cores × work-group
// size, at most MAX_GPU_BATCH_NONCES.
uint64_t estimated_batch_nonces(uint64_t cores, size_t work_group_size);

// Global work size: the batch rounded up to a multiple of the work-group size,
// as OpenCL 1.2 requires. Work items beyond the task's nonces return at once.
size_t gpu_global_size(size_t batch_size, size_t work_group_size);

// What one GPU of a run takes, after the checks against the device.
struct GpuBudget {
    uint64_t cores = 0;        // cores the estimate counts
    uint64_t memory_used = 0;  // bytes of device memory: two batch buffers
};

// Checks the batch the run will really allocate against the device's largest
// allocation, then the estimate against its global memory. Throws Error (Gpu)
// with the user's message when either does not fit.
GpuBudget check_gpu_budget(uint64_t requested_cores, uint64_t compute_units, size_t work_group_size, uint64_t max_alloc,
                           uint64_t global_memory);

}  // namespace kest
