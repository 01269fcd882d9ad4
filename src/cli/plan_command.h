// A farm's plan on the command line: `kest-hasher plan` computes one, and
// `--plan FILE [--part NAME | --part-index [N]]` picks the part a machine runs.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "hashfile/farm_plan.h"
#include "pipeline/plan_part.h"  // PlanServices, PartChoice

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

// The whole `plan` command: resolves the targets, computes the plan, prints
// the table (or JSON) and writes --out. Returns the exit status; bad input
// throws Error (Input) naming the entry before anything is written.
int run_plan_command(const PlanOptions& options, const PlanServices& services, std::ostream& out);

}  // namespace kest
