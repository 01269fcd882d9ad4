// One file's buffers on their way through a hashing pool, which may serve
// the files of other disks at the same time: the scheduler takes empty
// buffers from every file's writer on one channel, fills each at its file's
// next nonces and hands it to that file's writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/channel.h"
#include "pipeline/full_buffer.h"
#include "pipeline/run_control.h"
#include "pipeline/run_events.h"
#include "system/buffer.h"

namespace kest {

// The scheduler's account of one file's hashing (its thread only).
struct StreamProgress {
    std::vector<uint64_t> done_by_worker;  // index = worker id: 0 the CPU tasks, k >= 1 GPU k
    std::chrono::steady_clock::time_point started{}, speed_mark{};
    uint64_t hashed = 0;
};

// What a file's run leaving the pool waits for: its stream released, or the
// scheduler ended (then nothing will release it, and nothing touches it).
struct StreamRelease {
    std::mutex mutex;
    std::condition_variable changed;
    bool scheduler_ended = false;
};

struct FileStream {
    uint64_t numeric_id = 0;
    uint64_t start_nonce = 0;
    uint64_t nonces = 0;                  // the file's whole count
    uint64_t offset = 0;                  // nonce offset of the file's next buffer
    uint64_t sector_nonces = 1;           // after a stop a buffer's finished part is written in whole sectors
    Sender<FullBuffer> full_buffers;      // to the file's writer; closed by the scheduler when the stream ends
    RunObserver* observer = nullptr;      // the file's run's; outlives the stream's release
    std::shared_ptr<RunControl> control;  // the file's run's
    // Set by the scheduler once it will touch the stream no more: its hashing
    // is done, stopped or failed, or its run left. Under the pool's
    // StreamRelease, which wakes the run waiting for it.
    bool released = false;

    // The scheduler's alone once the stream is sent.
    bool ended = false;
    uint64_t with_writer = 0;  // buffers hashed and not yet back from the writer
    StreamProgress progress;
};

// An empty buffer for a file's next nonces; an empty `buffer` says that the
// file's run leaves the pool.
struct PoolMessage {
    std::shared_ptr<FileStream> stream;
    PageAlignedByteBuffer buffer;
    bool written = false;  // back from the file's writer (not one of the file's new buffers)
};

}  // namespace kest
