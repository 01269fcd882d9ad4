// The kernel schedule of one batch on the compute queue.
#pragma once

#include <cstddef>
#include <functional>

#include "gpu/gpu_context.h"
#include "gpu/gpu_task.h"

namespace kest {

// Arguments 0, 1, 2 and 5: batch buffer `index`, the task's start nonce, its
// numeric ID byte-reversed, its nonce count.
void set_batch_arguments(GpuContext& context, size_t index, const GpuTask& task);

// One launch of chain steps start..end (inclusive) over the global work size;
// `done`, when given, receives the launch's event.
void enqueue_steps(GpuContext& context, int start, int end, cl_event* done = nullptr);

// Asked between a batch's kernel launches: true cuts the batch short there.
using StopCheck = std::function<bool()>;

// The whole batch into batch buffer `index`, a few launches ahead of the
// device, asking `stop` before each launch; returns when the device has
// finished what was launched: true for the whole batch, false when `stop` cut
// it short (the batch buffer then holds no usable nonces).
bool run_batch(GpuContext& context, size_t index, const GpuTask& task, const StopCheck& stop);

}  // namespace kest
