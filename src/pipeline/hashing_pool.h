// The hashing of a run: the CPU threads (a pinned oneTBB arena), the GPUs and
// the scheduler thread that shares them among the files it serves. A run of
// one file has a pool of its own; the files of several disks written at once
// share one, each with its own writer, so that a fast hasher is not held to
// one disk's speed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/channel.h"
#include "core/simd.h"
#include "gpu/gpu_context.h"
#include "pipeline/cpu_pool.h"
#include "pipeline/file_stream.h"
#include "pipeline/role_thread.h"
#include "pipeline/run_control.h"
#include "pipeline/run_events.h"
#include "pipeline/run_hooks.h"
#include "pipeline/task.h"

namespace kest {

struct HashingPoolSettings {
    uint8_t cpu_threads = 0;
    SimdExtension simd = SimdExtension::None;
    std::vector<std::shared_ptr<GpuContext>> gpus;  // set up already
    StopFlag stop_flag;
    RunObserver* observer = nullptr;  // the pool's own account; outlives the pool
    const RunHooks* hooks = nullptr;  // outlives the pool
};

class HashingPool {
public:
    // Starts the CPU threads and the scheduler. Throws Error (System) when the
    // cores this process may run on cannot be read.
    explicit HashingPool(HashingPoolSettings settings);
    // Waits for the threads; every file must have left (`leave`) before.
    ~HashingPool();
    HashingPool(const HashingPool&) = delete;
    HashingPool& operator=(const HashingPool&) = delete;

    // Where a file's empty buffers go to be filled (`PoolMessage`).
    Sender<PoolMessage> input() const { return input_; }
    // Failed when the hashing itself failed (a GPU, a CPU task): a file's run
    // takes it as its own failure.
    std::shared_ptr<const RunControl> control() const { return control_; }
    // Says that the file's run leaves and waits until the scheduler touches
    // its stream no more (at once when its hashing has ended).
    void leave(const std::shared_ptr<FileStream>& stream) const;

private:
    std::shared_ptr<RunControl> control_;
    std::shared_ptr<CpuPool> cpu_;
    Sender<PoolMessage> input_;
    std::shared_ptr<StreamRelease> release_;
    RoleThread scheduler_;
};

}  // namespace kest
