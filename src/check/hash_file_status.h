// How far hash files are, from their names and resume records alone: no
// nonce is read or recomputed (that is the check's work), so a farm of many
// disks answers in moments. Nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/check_types.h"
#include "hashfile/farm_plan.h"

namespace kest {

// complete: its record holds its count; incomplete: a readable record below
// it; missing: planned, not there; foreign: named like a hash file but not
// one to count (not in the plan, not a regular file, no resume record, a
// size other than its name's); unreadable: it cannot be opened or read.
enum class FileState { Complete, Incomplete, Missing, Foreign, Unreadable };

const char* file_state_name(FileState state);

struct StatusFile {
    std::string directory;
    std::string name;
    HashFileName parts;
    uint64_t recorded = 0;  // nonces its resume record says are in it
    FileState state = FileState::Missing;
    std::string reason;  // why foreign or unreadable
    std::string part;    // the plan's part, empty without a plan
    std::string disk;    // the directory's file system ("device 2049"), or the directory
};

struct StatusTotals {
    uint64_t files = 0;
    uint64_t complete = 0;
    uint64_t incomplete = 0;
    uint64_t missing = 0;
    uint64_t foreign = 0;
    uint64_t unreadable = 0;
    uint64_t nonces = 0;    // of the files counted: complete, incomplete and missing
    uint64_t recorded = 0;  // of those, in their records
};

struct StatusGroup {
    std::string name;                      // a disk's key, a part's name
    std::vector<std::string> directories;  // a disk's directories, in order
    StatusTotals totals;
};

struct StatusReport {
    std::vector<StatusFile> files;  // by directory as given, then account and start nonce
    std::vector<StatusGroup> disks;
    std::vector<StatusGroup> parts;  // with a plan
    StatusTotals farm;
    uint64_t ignored = 0;               // directory entries not named like hash files
    std::vector<std::string> problems;  // "DIR: cannot list the directory: ..."
    std::string plan_identity;          // with a plan
};

// Every hash file in each directory (not recursively).
StatusReport directory_status(const std::vector<std::string>& directories);

// The parts' planned files, and the other hash files in their directories (foreign).
StatusReport plan_status(const FarmPlan& plan, const std::vector<PlanPart>& parts);

}  // namespace kest
