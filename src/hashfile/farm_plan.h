// A farm's plan: disjoint nonce ranges for one account over many disks on
// many machines. Each part is one machine (its name) and lists the files its
// disks get (directory, start, count). Computed by `kest-hasher plan`, run
// part by part (`--plan FILE --part NAME`) and checked (`check --plan FILE`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hashfile/account_files.h"

namespace kest {

inline constexpr int FARM_PLAN_VERSION = 1;
// Planned counts are whole 4096-byte sectors (64 nonces) at least, so that a
// disk of either common sector size takes them without rounding.
inline constexpr uint64_t PLAN_ALIGNMENT_NONCES = 64;

// A file's resume record counts its nonces in 32 bits.
inline constexpr uint64_t MAX_FILE_NONCES = 0xFFFFFFFFull;

struct PlanFile {
    std::string directory;
    NonceRange range;
    // The file system `plan` found the directory on (this machine's targets);
    // empty in a plan written by hand or for another machine.
    std::string mount_point;
    std::string uuid;
    // Directories a dead disk held this file in before `plan --replace` gave it this one.
    std::vector<std::string> replaces;
    bool operator==(const PlanFile&) const = default;
};

struct PlanPart {
    std::string name;  // the machine's name
    std::vector<PlanFile> files;
    // "DIR[:SIZE]" as --stage takes it: the part's files are hashed through
    // this staging directory, which its disks share; empty: none.
    std::string stage{};
    bool operator==(const PlanPart&) const = default;
};

struct FarmPlan {
    uint64_t numeric_id = 0;
    std::vector<PlanPart> parts;
    bool operator==(const FarmPlan&) const = default;
};

// One disk to fill, as resolved from the user's entry.
struct PlanTarget {
    std::string entry;  // as typed, for errors
    std::string part;   // the machine's name
    std::string directory;
    uint64_t bytes = 0;                                 // what its files may take
    uint64_t alignment_nonces = PLAN_ALIGNMENT_NONCES;  // counts are multiples of this
    std::string mount_point;                            // its file system, for this machine's targets
    std::string uuid;
};

// Disjoint ranges from `start_nonce` on, in the order of the targets: each
// target filled to its bytes in whole alignments, split into files of at
// most `max_file_nonces` (0: one file per target). Parts keep the order of
// their names' first appearance. Throws Error (Input) naming the entry when
// a target has no room for one file, a file would be beyond
// MAX_FILE_NONCES, or the plan runs past the largest nonce.
FarmPlan compute_farm_plan(uint64_t numeric_id, uint64_t start_nonce, const std::vector<PlanTarget>& targets,
                           uint64_t max_file_nonces);

// The documented JSON document:
// {"version": 1, "account": ID, "parts": [{"name": N, "files": [{"dir": D, "start": S, "count": C}]}]},
// each file with "mount" and "uuid" (its file system) when `plan` knew them,
// and a part with "stage": "DIR[:SIZE]" when it has a staging directory.
std::string encode_farm_plan(const FarmPlan& plan);
// Throws Error (Input) naming `source` and the entry when the text is not a
// valid plan: malformed, an unknown version, an empty name or directory, a
// "stage" that --stage would refuse, a
// count of 0, not whole 4096-byte sectors or beyond MAX_FILE_NONCES, a file
// past the largest nonce (as `plan` refuses it), two parts of one name, or
// two files whose ranges overlap.
FarmPlan decode_farm_plan(const std::string& text, const std::string& source);

// The index of the part named `name` (a plan has at most one), if there is one.
std::optional<size_t> part_index_named(const FarmPlan& plan, const std::string& name);

// The part named `name`; Error (Input) listing the plan's parts when there is none.
const PlanPart& part_named(const FarmPlan& plan, const std::string& name, const std::string& source);

// "host-a:/mnt/d1 7_0_64", naming a planned file in errors.
std::string describe_plan_file(const FarmPlan& plan, const PlanPart& part, const PlanFile& file);

// The plan's identity, 16 hex digits: a Shabal-256 digest of its account and
// of each part's name and files' ranges, in order. The layout of the
// document, the files' directories and file systems and the parts' staging
// directories are not part of it:
// copies that would hash other nonces differ, a disk replaced keeps it.
std::string plan_identity(const FarmPlan& plan);

// The first nonce after every file of the plan (its start when it has
// none); empty when the plan ends at the largest nonce.
std::optional<uint64_t> nonce_after_plan(const FarmPlan& plan);

// The document `text` with the files of `added` appended: to the part of
// the same name after its files, or as a new part after the parts. A part
// of `added` with a staging directory gives it to the part of its name. Every
// entry already there keeps its fields and their order, so a document
// `plan` wrote keeps its text with the new entries added. The result is
// read back as a whole plan: Error (Input) naming `source` when it is not
// one (an added file overlapping a planned one, another account).
std::string extend_plan_document(const std::string& text, const FarmPlan& added, const std::string& source);

// A dead disk's files given to another directory: each file of part `part`
// in `old_directory` moves to `new_directory`, its file system recorded as
// `mount_point` and `uuid` (both empty: not known, not recorded), and the
// old directory kept in its "replaces" list so that the machine's ledger
// lets the file go to its new disk. Nothing else changes. Error (Input)
// naming `source` when the part has no file in `old_directory`.
struct DirectoryReplacement {
    std::string part;
    std::string old_directory;
    std::string new_directory;
    std::string mount_point;
    std::string uuid;
};
std::string replace_plan_directory(const std::string& text, const DirectoryReplacement& replacement,
                                   const std::string& source);

}  // namespace kest
