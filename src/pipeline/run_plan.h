// The run's decisions before anything is touched: how many nonces, rounded
// how, in which buffers. Pure: it reads nothing but its arguments, so every
// rule is a row of a table test.
#pragma once

#include <cstdint>

#include "pipeline/buffer_plan.h"
#include "pipeline/task.h"

namespace kest {

// What the run found out about the machine and the disk.
struct RunFacts {
    uint64_t free_space = 0;        // bytes free on the file's file system
    uint64_t sector_size = 0;       // bytes; 0 without direct I/O
    uint64_t available_memory = 0;  // bytes
    uint64_t gpu_need = 0;          // host memory the GPUs need
    uint64_t gpu_batch = 0;         // nonces of the GPUs' largest batch
    bool file_exists = false;       // something is under the file's name already
};

struct RunPlan {
    uint64_t nonces = 0;         // the file's count, in whole sectors with direct I/O
    bool rounded = false;        // the count was rounded down to whole sectors
    uint64_t sector_nonces = 1;  // nonces per sector (1 without direct I/O)
    uint64_t usable_space = 0;   // free space less the reserve
    BufferPlan buffers;
    bool limit_raised = false;  // the memory limit is below the smallest workable buffers
};

// The file's count alone (the fields up to `usable_space`), so that the run
// can look for the file of that count before it plans the rest. Throws Error:
// a count below one sector, no room for one sector, a count beyond one file.
RunPlan plan_count(const HasherTask& task, const RunFacts& facts);

// The whole plan. Throws Error as plan_count, and for no space for a new file
// or a memory limit that cannot hold the GPUs' share.
RunPlan plan_run(const HasherTask& task, const RunFacts& facts);

}  // namespace kest
