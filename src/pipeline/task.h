// What one run is asked to do, and the flag that stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "pipeline/progress.h"

namespace kest {

// Set by a front end to stop a run; never cleared during the run.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline bool stop_requested(const StopFlag& flag) {
    return flag && flag->load(std::memory_order_acquire);
}

struct HasherTask {
    std::optional<Sender<ProgressUpdate>> progress_sender;
    std::string path;
    std::string memory = "0B";
    std::optional<std::vector<std::string>> gpus;
    uint64_t numeric_id = 0;
    uint64_t start_nonce = 0;
    uint64_t nonces = 0;  // 0: as many as fit on the disk
    StopFlag stop_flag;   // null: no stop control
    bool direct_io = true;
    bool benchmark = false;
    bool zero_copy = false;
    uint8_t cpu_threads = 0;
    std::string progress_label;  // shown before the terminal bars, e.g. "file 2/3" in a series
};

}  // namespace kest
