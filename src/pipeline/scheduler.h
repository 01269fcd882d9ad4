// The scheduler thread of a hashing pool: takes empty buffers of any file it
// serves, hands their slots to the hashing workers in pieces, and passes each
// full buffer to its file's writer. One buffer is hashed at a time, by every
// worker; files take turns in the order their writers return buffers, so a
// slow disk holds its own buffers and the others get the hashing.
#pragma once

#include <cstdint>
#include <memory>

#include "common/channel.h"
#include "pipeline/cpu_hasher.h"
#include "pipeline/cpu_pool.h"
#include "pipeline/file_stream.h"
#include "gpu/gpu_context.h"
#include "pipeline/run_events.h"
#include "pipeline/run_hooks.h"
#include "pipeline/role_thread.h"
#include "pipeline/run_control.h"

namespace kest {

constexpr uint64_t CPU_PIECE_NONCES = 64;

struct SchedulerContext {
    uint8_t cpu_threads = 0;
    std::shared_ptr<CpuPool> pool;
    // Until every sender is gone: the files' buffers, also after a stop or a
    // failure, so that each file's stream is ended and released.
    Receiver<PoolMessage> input;
    SimdExtension simd;
    RunObserver* observer;  // the pool's own account (how it wound down); outlives the thread
    const RunHooks* hooks;  // outlives the thread
    // The pool's: the user's stop flag and the failures of the hashing itself,
    // which end every file it serves.
    std::shared_ptr<RunControl> control;
    // One per GPU, set up before the threads start; the scheduler starts a
    // worker thread for each.
    std::vector<std::shared_ptr<GpuContext>> gpus;
    // Where the scheduler says that a file's stream is released.
    std::shared_ptr<StreamRelease> release;
};

// The scheduler thread's body: returns once every sender of `input` is gone.
void run_scheduler(SchedulerContext context);

}  // namespace kest
