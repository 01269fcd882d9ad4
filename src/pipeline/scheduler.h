// The scheduler thread: takes empty buffers from the pool, hands their slots
// to hashing workers in pieces, and passes full buffers to the writer.
#pragma once

#include <cstdint>
#include <memory>

#include "system/buffer.h"
#include "common/channel.h"
#include "pipeline/cpu_hasher.h"
#include "pipeline/cpu_pool.h"
#include "pipeline/full_buffer.h"
#include "gpu/gpu_context.h"
#include "pipeline/task.h"
#include "pipeline/run_events.h"
#include "pipeline/run_hooks.h"
#include "pipeline/role_thread.h"
#include "pipeline/run_control.h"

namespace kest {

constexpr uint64_t CPU_PIECE_NONCES = 64;

struct SchedulerContext {
    std::shared_ptr<const HasherTask> task;
    std::shared_ptr<CpuPool> pool;
    uint64_t offset;  // nonce offset of the next buffer (the file's resume value)
    Receiver<PageAlignedByteBuffer> buffer_pool;
    Sender<FullBuffer> full_buffers;
    SimdExtension simd;
    RunObserver* observer;     // outlives the thread
    const RunHooks* hooks;     // outlives the thread
    std::shared_ptr<RunControl> control;
    // One per GPU of the task, set up by the run before the threads start;
    // the scheduler starts a worker thread for each.
    std::vector<std::shared_ptr<GpuContext>> gpus;
    // Nonces per sector (1 without direct I/O): after a stop the finished
    // part of a buffer is written in whole sectors.
    uint64_t sector_nonces = 1;
};

RoleThread create_scheduler_thread(SchedulerContext context);

}  // namespace kest
