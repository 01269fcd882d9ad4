// Computing a batch on the device and moving it into the run's host buffer.
// The caller (the GPU worker thread) does not hold the context's lock: each
// operation takes it for its whole duration. All throw Error (Gpu) on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/gpu_context.h"
#include "gpu/gpu_launch.h"
#include "gpu/gpu_task.h"

namespace kest {

// Computes `task` into batch buffer 0; returns when the device has finished:
// true, or false when `stop` cut the batch short.
bool gpu_hash(GpuContext& context, const GpuTask& task, const StopCheck& stop = {});

// Fetches the pending batch (`previous`) from batch buffer 1 - index, starts
// `task` in batch buffer `index`, unpacks `previous` into the host buffer
// while the device computes, and returns when the device has finished `task`.
// `previous` is always delivered; false when `stop` cut `task` short.
bool gpu_hash_and_transfer_to_host(GpuContext& context, size_t index, const GpuTask& task, const GpuTask& previous,
                                   const StopCheck& stop = {});

// Fetches the pending batch (`previous`) from batch buffer 1 - index and unpacks it.
void gpu_transfer_to_host(GpuContext& context, size_t index, const GpuTask& previous);

// Reads batch buffer 1 - index into `destination` on the transfer queue, in
// pieces of at most 256 MiB.
void mem_transfer_gpu_to_host(size_t index, GpuContext& context, uint8_t* destination, size_t bytes);
// Maps batch buffer 1 - index for reading; unmapped again on the compute queue.
uint8_t* mem_map_gpu_to_host(size_t index, GpuContext& context);
void mem_unmap_gpu_to_host(size_t index, GpuContext& context, uint8_t* mapped);

// Moves the task's nonces from a host copy of the device layout (16-nonce
// groups, rows unshuffled) into the scoop-major host buffer with the scoop
// shuffle, in parallel over groups on the default oneTBB pool.
void unpack_shuffle_scatter(const uint8_t* source, size_t batch_size, const GpuTask& task);

}  // namespace kest
