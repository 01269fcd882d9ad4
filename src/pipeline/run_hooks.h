// Points where tests step into a running pipeline to make a fault happen at
// an exact moment (delete the file, stop the run, throw), and the factories
// they may replace. Passed to a run with its request; all empty in a real run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gpu/gpu_context.h"
#include "gpu/gpu_selection.h"

namespace kest {

struct RunHooks {
    // The writer, for the write that ends at nonce offset `end` (a buffer, or
    // the buffers that waited together): before scoop rows 0, 16, 32, ...
    // (`scoop`), and with `scoop` = 4096 once every row is written, before
    // the write is flushed and recorded.
    std::function<void(uint64_t end, uint64_t scoop)> writer_row;
    // A staged run's move of the slab that starts at nonce offset `start` of
    // the file: before its scoop rows 0, 16, 32, ... (`scoop`), and with
    // `scoop` = 4096 once every row is moved, before the file is flushed and
    // its record advanced.
    std::function<void(uint64_t start, uint64_t scoop)> stage_row;
    // The scheduler, each time it has taken an empty buffer.
    std::function<void()> scheduler_buffer;
    // The scheduler, once it has handed out the first work of a buffer, while
    // the workers write into it.
    std::function<void()> scheduler_handed_out;
    // Every CPU hashing task, before it hashes.
    std::function<void()> cpu_task;
    // Every GPU worker, before it computes a batch.
    std::function<void()> gpu_batch;
    // Sets up the run's GPUs in place of gpu_init, so that a test can give
    // the installed device another buffer layout.
    std::function<std::vector<std::shared_ptr<GpuContext>>(const std::vector<GpuSelection>&, bool)> gpu_init;
    // Whether a GPU is the host processor, in place of the device's own type,
    // so that a test can hash on PoCL beside CPU threads.
    std::function<bool(const GpuSelection&)> host_processor_device;
};

}  // namespace kest
