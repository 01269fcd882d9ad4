// A farm's plan on the command line: `kest-hasher plan` computes one, and
// `--plan FILE [--part NAME | --part-index [N]]` picks the part a machine runs.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "hashfile/farm_plan.h"
#include "pipeline/job.h"  // disk_of

namespace kest {

// `kest-hasher plan --id ID [--sn START] [--n MAX] [--stage DIR[:SIZE]] TARGET... [--json] [--out FILE]`,
// `plan --extend FILE [--sn START] [--n MAX] [--stage DIR[:SIZE]] TARGET... [--json] [--out FILE]`,
// `plan --replace FILE --part NAME --dir OLD NEW [--json] [--out FILE]`, and
// `plan --emit slurm|k8s --out DIR FILE`.
struct PlanOptions {
    std::optional<uint64_t> numeric_id;        // required for a new plan; with --extend or --replace, the plan's
    std::optional<uint64_t> start_nonce;       // default: after the account's files in the local directories
    std::optional<uint64_t> max_file_nonces;   // default: one file per target
    std::optional<std::string> max_file_size;  // --n as typed, when given as a size
    std::vector<std::string> targets;          // DIR (this machine) or NAME:DIR[:SIZE]
    bool json = false;
    std::optional<std::string> out;      // the JSON plan written here (--emit: the recipes' directory)
    std::optional<std::string> extend;   // the plan to add the targets to
    std::optional<std::string> replace;  // the plan in which --part's --dir changes
    std::optional<std::string> part;     // --replace: the part
    std::vector<std::string> dir;        // --replace: the dead disk's directory and its new one
    std::optional<std::string> emit;     // "slurm" or "k8s": job recipes for the plan (the one TARGET)
    std::optional<std::string> stage;    // DIR[:SIZE]: the staging directory of the TARGETs' parts
};

// What each form of `plan` needs and excludes, after parsing; throws CLI11's
// errors (usage, exit status 2).
void check_plan_options(const PlanOptions& options);

// Which part of a plan to run or check.
struct PartChoice {
    std::optional<std::string> plan_file;
    std::optional<std::string> part;     // --part NAME
    bool part_index_given = false;       // --part-index, with or without a value
    std::optional<uint64_t> part_index;  // its value
};

CLI::App* declare_plan_command(CLI::App& app, PlanOptions& options);

// `--plan`, `--part` and `--part-index` on the hashing command (`app`) or on `check`.
struct PartOptions {
    CLI::Option* plan;
    CLI::Option* part;
    CLI::Option* part_index;
};
PartOptions declare_part_options(CLI::App& app, PartChoice& choice);
// Reads the declared options' values into `choice` after parsing.
void read_part_options(const PartOptions& options, PartChoice& choice);

// What the plan command asks of the system, passed in for tests.
struct PlanServices {
    std::function<uint64_t(const std::string&)> sector_size;  // bytes; of a local directory
    std::function<std::string()> host_name;
    std::function<std::optional<std::string>(const char*)> environment;  // a variable's value
};
PlanServices system_plan_services();

// The whole `plan` command: resolves the targets, computes the plan, prints
// the table (or JSON) and writes --out. Returns the exit status; bad input
// throws Error (Input) naming the entry before anything is written.
int run_plan_command(const PlanOptions& options, const PlanServices& services, std::ostream& out);

// The plan and the part `choice` names (by default this host's part), read
// once: the run keeps this copy whatever happens to the file later.
struct ChosenPart {
    std::string source;  // the plan file's path
    FarmPlan plan;
    PlanPart part;
};
ChosenPart choose_part(const PartChoice& choice, const PlanServices& services);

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

}  // namespace kest
