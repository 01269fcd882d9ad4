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

constexpr size_t WRITE_CHUNK_SIZE = 1 << 20;

// Nonces [offset, offset + n) of a buffer: how many whole 1 MiB chunks and
// remainder bytes each scoop row of n nonces is written in.
struct RowSplit {
    uint64_t chunks;
    uint64_t remainder_bytes;
};
RowSplit split_row(uint64_t n, size_t chunk_size = WRITE_CHUNK_SIZE);

struct WriterContext {
    std::shared_ptr<const HasherTask> task;
    uint64_t offset;  // nonce offset of the next buffer (where hashing resumes)
    // Written in the order they come until the channel closes, also after a
    // stop (the scheduler sends what is hashed, then ends); a failure ends the writer at once.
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
    // Bytes per write of a scoop row; a multiple of the sector size with direct I/O.
    size_t chunk_size = WRITE_CHUNK_SIZE;
};

RoleThread create_writer_thread(WriterContext context);

}  // namespace kest
