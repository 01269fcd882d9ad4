// A plan's part on this machine, as both front ends run it: which part, which
// of its disks can take their files, its entry in this machine's ledger, and
// its job. Nothing here prints: a refusal is an Error with its text, a disk
// left out is a line of the part's own, carried by its job to the job's end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hashfile/account_plan.h"
#include "hashfile/farm_plan.h"
#include "pipeline/job.h"

namespace kest {

// What choosing and checking a part asks of the system, passed in for tests.
struct PlanServices {
    std::function<uint64_t(const std::string&)> sector_size;  // bytes; of a local directory
    std::function<std::string()> host_name;
    std::function<std::optional<std::string>(const char*)> environment;  // a variable's value
};
PlanServices system_plan_services();

// Which part of a plan to run or check.
struct PartChoice {
    std::optional<std::string> plan_file;
    std::optional<std::string> part;     // by name (default: this host's name)
    bool part_index_given = false;       // by index, with or without a value
    std::optional<uint64_t> part_index;  // its value; none: from the batch system's environment
};

// A plan file as written; Error (Input) naming the file when it cannot be read or used.
FarmPlan read_plan_file(const std::string& path);

// The plan and the part `choice` names (by default this host's part), read
// once: the run keeps this copy whatever happens to the file later.
struct ChosenPart {
    std::string source;  // the plan file's path
    FarmPlan plan;
    PlanPart part;
};
ChosenPart choose_part(const PartChoice& choice, const PlanServices& services);

// The first planned file of `part` that overlaps a file of the account already
// in its directory, or one this machine's ledger knows elsewhere.
std::optional<std::pair<const PlanFile*, FileOverlap>> overlap_on_disk(uint64_t numeric_id, const PlanPart& part);

// Refuses (Error, Input, naming the entry) a part whose files overlap a
// file of the account already on its disks (the file of the same name is the
// planned one, resumed). A disk that cannot be written (its directory
// missing, not on the file system `plan` recorded, or too small for its new
// files) stops only itself: its files leave `chosen.part`, and its problem
// (naming the entry) is returned. A file without a recorded file system (a
// plan written by hand) is run with a warning.
struct PartDisks {
    std::vector<std::string> warnings;
    std::vector<std::string> dead;  // one line per disk left out
};
PartDisks check_part_against_disks(ChosenPart& chosen);

// Enters the part's files in this machine's ledger when it first runs here
// (a file entered already is left as it is); Error (Input) naming both when
// one overlaps a range the ledger knows elsewhere.
void enter_part_in_ledger(const ChosenPart& chosen);

// A part chosen and checked against its disks: what runs, and what was left out.
struct PreparedPart {
    ChosenPart chosen;  // its files: those of the disks that can be written
    PartDisks disks;
    size_t planned_files = 0;  // the part's files in the plan, those of the disks left out included
};
PreparedPart prepare_part(const PartChoice& choice, const PlanServices& services);

// The part's job: its files on the disks that can be written; the disks left
// out go with it, and fail it at its end whatever its files came to.
Job part_job(const HasherTask& settings, const PreparedPart& part);

}  // namespace kest
