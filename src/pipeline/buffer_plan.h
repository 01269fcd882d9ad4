// Sizing the run's two host buffers from the file, the memory limit, the
// available memory and the GPUs' share.
#pragma once

#include <cstdint>

namespace kest {

struct BufferPlanInput {
    uint64_t nonces;           // nonces of the file
    uint64_t limit;            // memory limit in bytes, 0: none
    uint64_t available_bytes;  // the system's available memory
    uint64_t gpu_need;         // host memory the GPUs need (already halved unless zero-copy)
    uint64_t sector_nonces;    // nonces per sector (1 without direct I/O)
    bool with_gpus;
};

struct BufferPlan {
    bool limit_too_small = false;  // a GPU run whose limit cannot hold one unit plus the GPUs' need
    uint64_t usable_bytes = 0;     // 75% of the available memory
    uint64_t total_bytes = 0;      // both buffers together
    uint64_t nonces_per_buffer() const { return total_bytes / (2 * 262144); }
};

BufferPlan plan_buffers(const BufferPlanInput& in);

}  // namespace kest
