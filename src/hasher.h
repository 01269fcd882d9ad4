// One hashing run: parameters, progress messages and the run itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channel.h"

namespace kest {

// Progress messages to a front end; the variant index is the message tag.
namespace progress {
struct Log {
    std::string text;
};
struct HashingProgress {
    float fraction;
};
struct WritingProgress {
    float fraction;
};
struct HashingSpeed {
    double nonces_per_minute;
};
struct WritingSpeed {
    double mib_per_second;
};
struct Error {
    std::string text;
};
struct Completed {};
}  // namespace progress

using ProgressUpdate = std::variant<progress::Log, progress::HashingProgress, progress::WritingProgress,
                                    progress::HashingSpeed, progress::WritingSpeed, progress::Error,
                                    progress::Completed>;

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
};

// How a run ended, so that a front end can choose its exit status.
enum class RunOutcome { Completed, Stopped, Failed };

struct Hasher {
    // Blocks until the file is finished, the run was stopped or a check failed.
    static RunOutcome run(HasherTask task);
};

}  // namespace kest
