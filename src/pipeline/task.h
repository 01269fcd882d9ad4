// What one run is asked to do, as values parsed by a front end, and the flag
// that stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include <string>

#include "gpu/gpu_selection.h"
#include "pipeline/stop_signal.h"
#include "system/stage_request.h"

namespace kest {

// Set by a front end to stop a run; never cleared during the run.
using StopFlag = std::shared_ptr<StopSignal>;
inline StopFlag make_stop_flag(bool requested = false) {
    auto flag = std::make_shared<StopSignal>();
    if (requested) flag->store(true);
    return flag;
}

inline bool stop_requested(const StopFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

struct HasherTask {
    std::string path;           // the directory the hash file is in
    uint64_t memory_limit = 0;  // bytes for the host buffers; 0: three quarters of the available memory
    std::vector<GpuSelection> gpus;
    uint64_t numeric_id = 0;
    uint64_t start_nonce = 0;
    uint64_t nonces = 0;  // 0: as many as fit on the disk
    // The disk's sector size as the front end read it to plan the file; 0: the
    // run reads it itself (it matters with direct I/O only).
    uint64_t sector_size = 0;
    StopFlag stop_flag;  // null: no stop control
    bool direct_io = true;
    bool benchmark = false;
    bool allow_overlap = false;  // a new file may share nonces with another file of the account
    // Directories whose file of the same range a plan gave up (a dead disk's):
    // the machine's ledger lets this one take its nonces.
    std::vector<std::string> replaces;
    bool zero_copy = false;
    uint8_t cpu_threads = 0;
    StageRequest stage;
    // A staging slab: a scratch file of the staged file's nonces, neither
    // entered in the machine's ledger nor checked against the account's files.
    bool scratch_file = false;
};

}  // namespace kest
