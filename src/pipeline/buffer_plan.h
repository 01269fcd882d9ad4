// Sizing the run's ring of host buffers from the file, the memory limit, the
// available memory and the GPUs' share.
#pragma once

#include <cstdint>

namespace kest {

// A buffer is an eighth of the budget while that lies between the floor and
// the cap below: hashing and writing overlap to the end (the last buffer's
// write is all that follows the last hash). The ring then holds as many
// buffers as the budget does: a disk slower than the hashing lets them
// queue, and the writer joins the waiting ones into larger requests.
constexpr uint64_t RING_SHARE = 8;
// A buffer of B nonces alone is written as 4096 scoop rows of B x 64 bytes,
// each at its own place in the file: every row costs a system call, a device
// command and, on a spinning disk, a seek. Below 256 nonces (16 KiB rows) that
// cost outweighs the bytes, so a small budget makes fewer buffers, not smaller ones.
constexpr uint64_t MIN_BUFFER_NONCES = 256;
// At most 1 GiB per buffer (256 KiB rows), so that the write that follows the
// last hash is short on any machine. With GPUs a buffer holds the largest
// batch when the memory allows (a device computes a smaller task on part of
// its cores), so the run's largest batch is both its floor and its cap.
constexpr uint64_t MAX_BUFFER_NONCES = 4096;

struct BufferPlanInput {
    uint64_t nonces;           // nonces of the file
    uint64_t limit;            // memory limit in bytes, 0: none
    uint64_t available_bytes;  // the system's available memory
    uint64_t gpu_need;         // host memory the GPUs need (already halved unless zero-copy)
    uint64_t sector_nonces;    // nonces per sector (1 without direct I/O)
    bool with_gpus;
    uint64_t gpu_batch_nonces = 0;  // the largest batch of the run's GPUs
};

struct BufferPlan {
    bool limit_too_small = false;  // a GPU run whose limit cannot hold one unit plus the GPUs' need
    uint64_t usable_bytes = 0;     // 75% of the available memory
    uint64_t buffer_count = 0;     // buffers in the ring, at least 2
    uint64_t buffer_bytes = 0;     // each of them: whole sectors (whole 16-nonce groups with GPUs)
    uint64_t total_bytes = 0;      // the whole ring
    uint64_t nonces_per_buffer() const { return buffer_bytes / 262144; }
};

BufferPlan plan_buffers(const BufferPlanInput& in);

}  // namespace kest
