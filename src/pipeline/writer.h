// The writer thread: moves full buffers into the scoop-major hash file and
// keeps its resume record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "system/buffer.h"
#include "common/channel.h"
#include "hashfile/hash_file.h"
#include "pipeline/file_stream.h"
#include "pipeline/full_buffer.h"
#include "pipeline/held_hash_file.h"
#include "pipeline/task.h"
#include "pipeline/run_events.h"
#include "pipeline/run_hooks.h"
#include "pipeline/role_thread.h"
#include "pipeline/run_control.h"

namespace kest {

// What the writer asked of the disk: each pwritev call is one request.
struct WriteCounts {
    uint64_t requests = 0;
    uint64_t bytes = 0;
};

struct WriterContext {
    std::shared_ptr<const HasherTask> task;
    uint64_t offset;  // nonce offset of the next buffer (where hashing resumes)
    // Written in the order they come until the channel closes, also after a
    // stop (the scheduler sends what is hashed, then ends); a failure ends the
    // writer at once. Each buffer continues the one before it in the file, so
    // the writer takes every buffer waiting and writes each scoop row of all
    // of them in one request: a disk slower than the hashing gets requests
    // that grow with the queue, a faster one gets one buffer at a time.
    Receiver<FullBuffer> full_buffers;
    // Where each written buffer goes back to be filled again, as the file's.
    Sender<PoolMessage> pool;
    std::shared_ptr<FileStream> stream;
    RunObserver* observer;  // outlives the thread
    const RunHooks* hooks;  // outlives the thread
    std::shared_ptr<RunControl> control;
    // The file the run holds (null in a benchmark) and the value its resume
    // record holds now, which may lie above `offset` (direct I/O resumes at a
    // sector boundary); the record never goes below it.
    std::shared_ptr<HeldHashFile> file;
    uint64_t record = 0;
    // Where the writer counts its requests (null: not counted); read once the thread has ended.
    WriteCounts* counts = nullptr;
};

RoleThread create_writer_thread(WriterContext context);

}  // namespace kest
