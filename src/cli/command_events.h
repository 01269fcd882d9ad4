// The JSON events of a whole command, beside each file's run's own: a series'
// or a part's start, each file's place in it, its end with totals, and one
// summary at the end of every hashing command (`--progress json`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hashfile/account_files.h"

namespace kest {

struct CommandFile {
    std::string directory;
    uint64_t numeric_id = 0;
    NonceRange range;  // count 0: sized by the run (fills the disk)
};

// The files as their records say now.
struct CommandTotals {
    uint64_t files = 0;
    uint64_t files_complete = 0;
    uint64_t nonces_total = 0;
    uint64_t nonces_recorded = 0;
};
CommandTotals count_command_files(const std::vector<CommandFile>& files);
nlohmann::json totals_json(const CommandTotals& totals);

// {"event": "file_queued", "file", "file_index", "files", "start_nonce",
// "nonces_total", "nonces_recorded", "action": "make" | "resume" | "complete"}
nlohmann::json file_queued_event(const CommandFile& file, uint64_t index, uint64_t files);

// "completed", "stopped" or "failed" from a command's exit status.
const char* outcome_of_status(int status);

}  // namespace kest
