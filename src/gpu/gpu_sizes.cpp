/*
 * Does the arithmetic that fixes a GPU's batch size, global work size and memory budget. The
 * budget check uses the real batch for the per-buffer limit, but a separate, more generous core
 * count for the total memory.
 */
#include "gpu/gpu_sizes.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/error.h"
#include "core/poc_hashing.h"

namespace kest {

uint64_t cores_used(uint64_t requested, uint64_t compute_units) {
    return requested == 0 ? compute_units : std::min(requested, compute_units);
}

uint64_t cores_estimated(uint64_t requested, uint64_t compute_units) {
    // With 8 compute units and 20 requested cores the estimate counts 16, while cores_used gives
    // 8.
    return requested == 0 ? compute_units : std::min(requested, 2 * compute_units);
}

size_t gpu_batch_size(uint64_t cores, size_t work_group_size) {
    // Bounding the cores first keeps the product far from overflow.
    const uint64_t nonces =
        std::min(std::min<uint64_t>(cores, MAX_GPU_BATCH_NONCES) * work_group_size, MAX_GPU_BATCH_NONCES);
    // 3 cores with work groups of 100 make 300 nonces, hence 19 groups and a batch of 304. A
    // product of 0 still gives one group. The maximum is itself a multiple of 16, so rounding up
    // cannot exceed it.
    const uint64_t groups = std::max<uint64_t>((nonces + NONCES_VECTOR - 1) / NONCES_VECTOR, 1);
    return size_t(groups * NONCES_VECTOR);
}

uint64_t estimated_batch_nonces(uint64_t cores, size_t work_group_size) {
    return std::min(std::min<uint64_t>(cores, MAX_GPU_BATCH_NONCES) * work_group_size, MAX_GPU_BATCH_NONCES);
}

size_t gpu_global_size(size_t batch_size, size_t work_group_size) {
    // Avoids dividing by zero below.
    if (work_group_size == 0) return batch_size;
    return (batch_size + work_group_size - 1) / work_group_size * work_group_size;
}

GpuBudget check_gpu_budget(uint64_t requested_cores, uint64_t compute_units, size_t work_group_size, uint64_t max_alloc,
                           uint64_t global_memory) {
    const uint64_t buffer_bytes =
        uint64_t(gpu_batch_size(cores_used(requested_cores, compute_units), work_group_size)) * NONCE_SIZE;
    if (buffer_bytes > max_alloc) {
        throw Error(ErrorKind::Gpu,
                    fmt::format("Error: Requested per-buffer size {} bytes exceeds device max alloc {} bytes.\n"
                                "Reduce GPU cores (current: {}) or try --zcb for zero-copy mode.",
                                buffer_bytes, max_alloc, requested_cores));
    }
    GpuBudget budget;
    budget.cores = cores_estimated(requested_cores, compute_units);
    // Two batch buffers are counted, each without the rounding to whole groups.
    budget.memory_used = 2 * estimated_batch_nonces(budget.cores, work_group_size) * NONCE_SIZE;
    if (budget.memory_used > global_memory) {
        throw Error(ErrorKind::Gpu, "Error: Not enough GPU-memory. Please reduce number of cores.");
    }
    return budget;
}

}  // namespace kest
