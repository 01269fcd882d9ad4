// The GPU worker thread: one per GPU context of a run. It computes each task
// as one batch, keeps one batch pending on the device while it computes the
// next, and reports Ready / Done to the scheduler.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/channel.h"
#include "gpu/gpu_context.h"
#include "gpu/gpu_task.h"
#include "pipeline/role_thread.h"
#include "pipeline/run_control.h"
#include "pipeline/run_hooks.h"
#include "pipeline/worker_report.h"

namespace kest {

// A task with nonces: compute it. A 0-nonce task: deliver the pending batch.
// An absent task or a closed channel: end; a pending batch is delivered only
// after a stop. A stop or a failure cuts the batch being computed short
// between two kernel launches, and that batch is not delivered.
using GpuTaskItem = std::optional<GpuTask>;

// `worker_id` is the context's 1-based position in the run's list. A failure
// (an OpenCL error) ends the run through `control`, so the scheduler never
// waits for reports that will not come. `hooks`, when given, outlive the thread.
RoleThread create_gpu_hasher_thread(std::shared_ptr<GpuContext> context, Receiver<GpuTaskItem> tasks,
                                    Sender<WorkerReport> reports, uint8_t worker_id,
                                    const std::shared_ptr<RunControl>& control, const RunHooks* hooks = nullptr);

}  // namespace kest
