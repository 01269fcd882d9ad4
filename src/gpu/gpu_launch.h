// The kernel schedule of one batch on the compute queue.
#pragma once

#include <cstddef>

#include "gpu/gpu_context.h"
#include "gpu/gpu_task.h"

namespace kest {

// Arguments 0, 1, 2 and 5: batch buffer `index`, the task's start nonce, its
// numeric ID byte-reversed, its nonce count.
void set_batch_arguments(GpuContext& context, size_t index, const GpuTask& task);

// One launch of chain steps start..end (inclusive) over the global work size.
void enqueue_steps(GpuContext& context, int start, int end);

// The whole batch in 256 launches (the last one also masks); no wait.
void enqueue_batch(GpuContext& context, size_t index, const GpuTask& task);

}  // namespace kest
