// Finding hash files: the names they carry and the paths the user gave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_types.h"

namespace kest {

// The numbers of a name of the exact form "{id}_{start}_{count}": plain
// decimals without leading zeros, a count of at least 1.
std::optional<HashFileName> parse_hash_file_name(std::string_view name);

// The program's own bookkeeping beside its files (the directory's lock, a
// series record, a write test): neither a hash file nor somebody else's entry.
bool is_own_entry(std::string_view name);

struct Discovery {
    std::vector<HashFileEntry> files;   // in argument order, a directory's by account and start; each once
    uint64_t ignored = 0;               // directory entries that are neither hash files nor our own
    std::vector<std::string> problems;  // "PATH: reason"
};

// Each path is a hash file or a directory whose hash files are taken (not
// recursively). A named file that is not a hash file is a problem.
Discovery discover_hash_files(const std::vector<std::string>& paths);

}  // namespace kest
