// The records of a check: what was asked, what each file turned out to be,
// and which files share nonces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hashfile/hash_file.h"

namespace kest {

struct CheckOptions {
    std::vector<std::string> paths;  // hash files or directories of them
    bool deep = false;               // every nonce and scoop instead of a sample
    std::optional<uint64_t> seed;    // sample choice; random when absent
    bool json = false;
    bool direct_io = true;        // false: read through the page cache
    bool ledger = false;          // the directories the machine's ledger knows (also without paths)
    bool rebuild_ledger = false;  // the ledger made anew from the paths' hash files first
};

// The three numbers of a hash file name "{id}_{start}_{count}".
using HashFileName = HashFileParts;

struct HashFileEntry {
    std::string path;
    std::string name;
    HashFileName parts;
};

enum class RecordState { Complete, Incomplete, Unreadable };

struct RecordInfo {
    RecordState state = RecordState::Unreadable;
    uint32_t value = 0;  // nonces written, when readable
    std::string error;   // why it is unreadable
};

// One stored scoop that differs from what the generator computes.
struct DamagedScoop {
    uint64_t nonce_index = 0;  // within the file, from 0
    uint32_t scoop = 0;
    bool operator<(const DamagedScoop& o) const {
        return nonce_index != o.nonce_index ? nonce_index < o.nonce_index : scoop < o.scoop;
    }
    bool operator==(const DamagedScoop&) const = default;
};

enum class ContentState { Correct, Damaged, NotChecked, Unreadable };

struct ContentResult {
    ContentState state = ContentState::NotChecked;
    bool deep = false;
    std::string reason;           // why not checked, or the read error
    uint64_t checked_nonces = 0;  // nonces recomputed
    uint64_t checked_scoops = 0;  // stored scoops compared
    uint64_t damaged_nonces = 0;
    uint64_t damaged_scoops = 0;
    std::vector<DamagedScoop> first_damaged;  // the lowest few, in file order
    uint64_t bytes_read = 0;
    bool direct_io = false;  // whether the reads bypassed the page cache
};

struct FileReport {
    HashFileEntry file;
    std::string open_error;  // set: nothing else could be examined
    uint64_t size = 0;
    uint64_t expected_size = 0;  // what the name implies
    RecordInfo record;
    ContentResult content;
    bool size_ok() const { return size == expected_size; }
    bool complete() const { return record.state == RecordState::Complete; }
    bool damaged() const {
        return !open_error.empty() || !size_ok() || record.state == RecordState::Unreadable ||
               content.state == ContentState::Damaged || content.state == ContentState::Unreadable;
    }
};

// Two files of one account that hold some of the same nonce numbers.
struct Overlap {
    size_t first = 0;  // indexes into the report's files
    size_t second = 0;
    uint64_t numeric_id = 0;
    uint64_t first_nonce = 0;  // first shared nonce number
    uint64_t nonces = 0;       // shared nonces
};

struct CheckReport {
    std::vector<FileReport> files;
    std::vector<Overlap> overlaps;
    uint64_t ignored = 0;               // directory entries that are not hash files
    std::vector<std::string> problems;  // paths that could not be examined, with the reason
    uint64_t seed = 0;
    bool deep = false;
    std::string plan_identity;  // a plan's part
};

}  // namespace kest
