// The writer thread: moves full buffers into the scoop-major hash file and
// keeps its resume record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "buffer.h"
#include "channel.h"
#include "hash_file.h"
#include "task.h"
#include "progress_bar.h"
#include "role_thread.h"
#include "run_control.h"

namespace kest {

constexpr uint64_t RESUME_INTERVAL = 10000;  // nonces between resume records
constexpr size_t WRITE_CHUNK_SIZE = 1 << 20;

// The record written once `written` nonces are on the disk: the last whole
// multiple of RESUME_INTERVAL, whatever the buffer size, so that an
// interrupted run never loses more than that many nonces.
uint64_t resume_milestone(uint64_t written);

// Nonces [offset, offset + n) of a buffer: how many whole 1 MiB chunks and
// remainder bytes each scoop row of n nonces is written in.
struct RowSplit {
    uint64_t chunks;
    uint64_t remainder_bytes;
};
RowSplit split_row(uint64_t n);

struct WriterContext {
    std::shared_ptr<const HasherTask> task;
    uint64_t offset;  // nonce offset of the next buffer (the file's resume value)
    Receiver<PageAlignedByteBuffer> full_buffers;
    Sender<PageAlignedByteBuffer> pool;
    std::shared_ptr<ProgressBar> bar;
    std::shared_ptr<RunControl> control;
};

RoleThread create_writer_thread(WriterContext context);

}  // namespace kest
