/*
 * Carries out the `plan` command: it computes a new plan, extends or changes an existing one, or
 * writes job recipes for it. declare_plan_command and check_plan_options have to run before
 * run_plan_command, which dereferences the options they make sure of. For a new plan or --extend,
 * the target texts are resolved in order against one SpaceLeft map, so an earlier target leaves
 * less for a later one on the same file system; then the start nonce is picked and the ranges are
 * computed. --extend and --replace edit the plan's text as it was read, then decode the result to
 * check it against the local disks before it is written.
 */
#include "cli/plan_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <map>
#include <set>
#include <ostream>

#include "cli/option_checks.h"
#include "cli/plan_recipes.h"
#include "common/error.h"
#include "core/poc_hashing.h"
#include "hashfile/account_plan.h"
#include "hashfile/hash_file.h"
#include "hashfile/ledger.h"
#include "pipeline/held_hash_file.h"
#include "system/atomic_file.h"
#include "system/disk.h"
#include "system/file_system.h"
#include "system/machine.h"
#include "system/progress_bar.h"
#include "system/text.h"

namespace kest {

namespace {

namespace fs = std::filesystem;

constexpr const char* SIZE_UNITS_HINT =
    "give a number followed by a unit (B, KiB, MiB, GiB, TiB, PiB, EiB, KB, MB, GB, TB, PB, EB; no unit: bytes)";

// A target's text cut into fields, before any disk is looked at. split_entry sets at most one of
// bytes and malformed_size.
struct Entry {
    std::string name;  // empty: this machine
    std::string directory;
    std::optional<uint64_t> bytes;
    std::string malformed_size;  // a last ":..." that starts like a size but is none
};

// DIR, or NAME:DIR[:SIZE] (SIZE in --mem's units). A directory of this
// machine with a ':' in its name is given as HOSTNAME:DIR.
Entry split_entry(const std::string& text) {
    // "node1:/mnt/a:8TiB" splits at its first ':' into the name "node1" and the rest
    // "/mnt/a:8TiB"; the last ':' of the rest then gives "8TiB", which parses as a size, and the
    // directory is cut back to "/mnt/a".
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return {"", text, std::nullopt, {}};
    Entry entry{text.substr(0, colon), text.substr(colon + 1), std::nullopt, {}};
    const size_t last = entry.directory.rfind(':');
    if (last != std::string::npos) {
        const std::string size = entry.directory.substr(last + 1);
        if (const auto bytes = parse_memory_limit(size)) {
            entry.bytes = bytes;
            entry.directory.resize(last);
        } else if (!size.empty() && std::isdigit(static_cast<unsigned char>(size.front()))) {
            // The text stays in the directory as well: "node1:/mnt/a:8x" keeps "/mnt/a:8x", and
            // resolve_target decides whether such a directory exists. A last piece that starts
            // with no digit, as in "node1:/mnt/a:b", is plainly part of the path and is not noted.
            entry.malformed_size = size;
        }
    }
    // Only texts with a ':' get here. ":/mnt/a" has no name, and "node1::8TiB" has no directory
    // once its size is cut off.
    if (entry.name.empty() || entry.directory.empty()) {
        throw Error(ErrorKind::Input, "Error: " + text + ": a target is DIR or NAME:DIR[:SIZE]");
    }
    return entry;
}

// The error_code overload reports instead of throwing, so a path that is missing or cannot be
// examined counts as no directory.
bool is_directory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// What this machine's file systems have left for the targets still to
// come: targets on one file system share its free space, counted once.
using SpaceLeft = std::map<std::string, uint64_t>;  // by disk_of()

// Returns the bytes the target gets and takes them off what its file system has left. With 10 TiB
// usable, a first target asking for 4 TiB leaves 6 TiB, a second one without a size takes all 6
// TiB, and a third is refused.
uint64_t local_target_bytes(const std::string& text, const Entry& entry, SpaceLeft& left) {
    // The disk is measured only when it is first met. Measuring it again would hand out space
    // already promised to earlier targets, whose files do not exist yet.
    const auto [place, first] = left.try_emplace(disk_of(entry.directory), 0);
    if (first) place->second = usable_disk_space(entry.directory);
    uint64_t& free = place->second;
    const uint64_t bytes = entry.bytes.value_or(free);
    // The second condition stops a later target without a size from passing with zero or too few
    // bytes on a file system that is used up. `first` is also false when space_left_by has already
    // charged this file system for the plan's own files.
    if (bytes > free || (!first && bytes < PLAN_ALIGNMENT_NONCES * NONCE_SIZE)) {
        throw Error(ErrorKind::Input,
                    "Error: " + text + ": the file system of " + entry.directory + " has room for " +
                        std::to_string(free / NONCE_SIZE) + " nonces" + (first ? "" : " after the targets before it") +
                        (entry.bytes ? ", less than the " + std::to_string(bytes / NONCE_SIZE) + " asked for" : ""));
    }
    // Cannot wrap below zero: more bytes than are free were refused above.
    free -= bytes;
    return bytes;
}

// Naming this host is the same as giving no name: both are resolved against the real disk. Another
// machine's target keeps the size it was given, the default alignment and an empty mount point and
// UUID, because its disks cannot be examined from here. `left` changes for local targets only.
PlanTarget resolve_target(const std::string& text, const PlanServices& services, const std::string& host,
                          SpaceLeft& left) {
    const Entry entry = split_entry(text);
    const bool local = entry.name.empty() || entry.name == host;
    PlanTarget target{text, local ? host : entry.name, entry.directory, 0, PLAN_ALIGNMENT_NONCES, "", ""};
    // A directory of this machine may end in ":8x"; another machine's cannot be looked at.
    if (!entry.malformed_size.empty() && (!local || !is_directory(entry.directory))) {
        // The message repeats the entry with a proper size in place of the bad one:
        // "node1:/mnt/a:8x" is answered with "node1:/mnt/a:8TiB" as the example.
        throw Error(ErrorKind::Input, "Error: " + text + ": '" + entry.malformed_size + "' is not a size: " +
                                          SIZE_UNITS_HINT + ", e.g. " + text.substr(0, text.rfind(':')) + ":8TiB");
    }
    if (!local) {
        if (!entry.bytes)
            throw Error(ErrorKind::Input,
                        "Error: " + text + ": another machine's directory needs its size (NAME:DIR:SIZE)");
        target.bytes = *entry.bytes;
        return target;
    }
    if (!is_directory(entry.directory))
        throw Error(ErrorKind::Input, "Error: " + text + ": " + entry.directory + " is not a directory");
    target.bytes = local_target_bytes(text, entry, left);
    // When the file system cannot be told, the mount point and UUID stay empty and the target is
    // still accepted.
    if (const auto where = file_system_of(entry.directory)) {
        target.mount_point = where->mount_point;
        target.uuid = where->uuid;
    }
    // sector_size / SCOOP_SIZE is the number of scoops that fill one sector. A disk with large
    // sectors raises the alignment to that number; one with small sectors never lowers it below
    // the plan's default.
    target.alignment_nonces = std::max(PLAN_ALIGNMENT_NONCES, services.sector_size(entry.directory) / SCOOP_SIZE);
    return target;
}

// After every file of the account in the local directories and every range
// of it this machine's ledger knows.
uint64_t default_start(uint64_t numeric_id, const std::vector<PlanTarget>& targets, const std::string& host) {
    std::vector<AccountFile> files = known_account_files(numeric_id, "");
    for (const PlanTarget& target : targets) {
        // Another machine's path may also exist here, but it would be a different disk, so its
        // files say nothing about that target.
        if (target.part != host) continue;
        const auto found = account_files(target.directory, numeric_id);
        files.insert(files.end(), found.begin(), found.end());
    }
    return next_free_nonce_after(files);
}

// A file of the account already on this machine's disks that the plan would hash again.
void refuse_local_overlaps(const FarmPlan& plan, const std::string& host) {
    // Callers pass the plan as it is about to be written and call this before writing it, so an
    // overlap leaves no new plan behind. Only this host's parts can be checked, and the first
    // overlap found ends the check.
    for (const PlanPart& part : plan.parts) {
        if (part.name != host) continue;
        if (const auto found = overlap_on_disk(plan.numeric_id, part)) {
            const auto& [file, overlap] = *found;
            throw Error(ErrorKind::Input, "Error: the planned file " + describe_plan_file(plan, part, *file) +
                                              " overlaps " + overlap.file.name + " in " + file->directory + " (" +
                                              describe_nonces(overlap.nonces) + "); choose another --sn");
        }
    }
}

void print_table(const FarmPlan& plan, std::ostream& out) {
    // The totals stand in the line above the table, so they are summed in a pass of their own
    // before any row is printed.
    uint64_t files = 0, nonces = 0;
    for (const PlanPart& part : plan.parts) {
        for (const PlanFile& file : part.files) {
            ++files;
            nonces += file.range.count;
        }
    }
    out << "Plan for ID " << plan.numeric_id << ": " << plan.parts.size() << " part(s), " << files << " file(s), "
        << nonces << " nonces (" << format_bytes(nonces * NONCE_SIZE) << ")\n";
    // std::left stays in force for the rows below, while setw holds for the next field only and is
    // repeated for each column. A longer value is not cut; it pushes the rest of its row to the
    // right.
    out << std::left << std::setw(16) << "PART" << std::setw(28) << "DIRECTORY" << std::setw(22) << "START"
        << std::setw(14) << "NONCES" << std::setw(12) << "SIZE"
        << "FILE\n";
    for (const PlanPart& part : plan.parts) {
        for (const PlanFile& file : part.files) {
            out << std::setw(16) << part.name << std::setw(28) << file.directory << std::setw(22) << file.range.start
                << std::setw(14) << file.range.count << std::setw(12) << format_bytes(file.range.count * NONCE_SIZE)
                << hash_file_name(plan.numeric_id, file.range.start, file.range.count) << "\n";
        }
    }
    for (const PlanPart& part : plan.parts) {
        if (!part.stage.empty()) out << "Part \"" << part.name << "\" stages through " << part.stage << "\n";
    }
}

// The parts `plan` computed take --stage.
FarmPlan with_stage(FarmPlan plan, const std::optional<std::string>& stage) {
    // Without --stage the parts pass through unchanged. extend_plan hands over only the added
    // parts, so the stages of the plan's older parts are kept.
    if (stage) {
        for (PlanPart& part : plan.parts) part.stage = *stage;
    }
    return plan;
}

// A plan read to be changed: its text as written, and what it says.
struct ReadPlan {
    // Names the plan in errors, and is where the changed plan goes when there is no --out.
    std::string source;
    // Kept beside the decoded plan because extend_plan_document and replace_plan_directory work on
    // this text.
    std::string text;
    FarmPlan plan;
};

ReadPlan read_plan_to_change(const std::string& source, const std::optional<uint64_t>& numeric_id) {
    ReadPlan read{source, read_text_file(source), {}};
    read.plan = decode_farm_plan(read.text, source);
    // --id may be left out here, as the plan holds the ID. When it is given it has to agree, so
    // that another account's plan is not changed by mistake.
    if (numeric_id && *numeric_id != read.plan.numeric_id) {
        throw Error(ErrorKind::Input, "Error: " + source + " plans ID " + std::to_string(read.plan.numeric_id) +
                                          ", not --id " + std::to_string(*numeric_id));
    }
    return read;
}

// The changed plan where it goes (the plan itself unless --out), then what it now is.
void write_changed_plan(const PlanOptions& options, const ReadPlan& read, const std::string& text, std::ostream& out) {
    const std::string destination = options.out.value_or(read.source);
    write_file_atomically(destination, text);
    // With --json the document is all that reaches `out`, so that it can be piped into a parser.
    // The callers hold back their own lines for the same reason.
    if (options.json) {
        out << text;
        return;
    }
    const std::string before = plan_identity(read.plan);
    // The new identity is taken from the text just written, decoded again, so it describes the
    // file and not an intermediate state.
    const std::string now = plan_identity(decode_farm_plan(text, destination));
    out << "Plan identity: " << now << (now == before ? " (unchanged)" : " (was " + before + ")") << "\n";
    out << "Written to " << destination << "\n";
}

// The space this machine's disks keep for the plan's files not made yet.
SpaceLeft space_left_by(const FarmPlan& plan, const std::string& host) {
    SpaceLeft left;
    for (const PlanPart& part : plan.parts) {
        if (part.name != host) continue;
        for (const PlanFile& file : part.files) {
            const NonceRange& range = file.range;
            // A file that is already there has its bytes missing from the usable space, so
            // charging it would count them twice. A directory that is not there has no disk to
            // charge.
            if (!is_directory(file.directory) ||
                name_taken(hash_file_path(file.directory, plan.numeric_id, range.start, range.count)))
                continue;
            const auto [place, first] = left.try_emplace(disk_of(file.directory), 0);
            if (first) place->second = usable_disk_space(file.directory);
            // The minimum stops the count at 0: with 3 TiB usable and 4 TiB still to be made, an
            // unsigned subtraction would wrap to an enormous free space.
            place->second -= std::min(place->second, range.count * NONCE_SIZE);
        }
    }
    return left;
}

int extend_plan(const PlanOptions& options, const PlanServices& services, std::ostream& out) {
    const ReadPlan read = read_plan_to_change(*options.extend, options.numeric_id);
    const uint64_t numeric_id = read.plan.numeric_id;
    // Empty when the plan reaches the largest nonce number. Then only an explicit --sn can place
    // more files, and the check below makes the later `*after` valid.
    const std::optional<uint64_t> after = nonce_after_plan(read.plan);
    if (!after && !options.start_nonce)
        throw Error(ErrorKind::Input,
                    "Error: " + read.source + " ends at the largest nonce number: nothing can follow");
    const std::string host = services.host_name();
    std::vector<PlanTarget> targets;
    // Has to come before the targets are resolved: a new target without a size takes all that is
    // left, which must not include room the plan's unmade files still need.
    SpaceLeft left = space_left_by(read.plan, host);
    for (const std::string& text : options.targets) targets.push_back(resolve_target(text, services, host, left));
    // The larger bound wins: if the plan is free from nonce 1000000 on but local files of the
    // account reach up to 1200000, the added ranges start at 1200000. --sn replaces both bounds.
    const uint64_t start =
        options.start_nonce ? *options.start_nonce : std::max(*after, default_start(numeric_id, targets, host));
    const FarmPlan added =
        with_stage(compute_farm_plan(numeric_id, start, targets, options.max_file_nonces.value_or(0)), options.stage);
    const std::string text = extend_plan_document(read.text, added, read.source);
    // Covers the whole changed plan, its older parts included, and not just the ranges added now.
    refuse_local_overlaps(decode_farm_plan(text, read.source), host);
    if (!options.json) {
        if (options.max_file_size) out << nonce_count_note("--n", *options.max_file_size) << "\n";
        out << "Added to " << read.source << ":\n";
        print_table(added, out);
    }
    write_changed_plan(options, read, text, out);
    return 0;
}

// A local directory takes the part's files on its file system that are not made yet.
void check_new_directory_fits(const FarmPlan& plan, const PlanPart& part, const DirectoryReplacement& replacement) {
    const std::string disk = disk_of(replacement.new_directory);
    // Counts the part as if the change were already made. If a 4 TiB file moves from OLD to NEW
    // and the part has another unmade 2 TiB file elsewhere on NEW's disk, 6 TiB are needed.
    uint64_t needed = 0;
    for (const PlanFile& file : part.files) {
        const std::string directory =
            file.directory == replacement.old_directory ? replacement.new_directory : file.directory;
        const NonceRange& range = file.range;
        // Files on other disks do not compete for this space, and a file already present under its
        // name in the directory it would have after the change needs none.
        if (disk_of(directory) != disk ||
            name_taken(hash_file_path(directory, plan.numeric_id, range.start, range.count)))
            continue;
        needed += range.count * NONCE_SIZE;
    }
    const uint64_t usable = usable_disk_space(replacement.new_directory);
    if (needed > usable) {
        throw Error(ErrorKind::Input, "Error: part \"" + part.name + "\": " + replacement.new_directory +
                                          " has room for " + std::to_string(usable / NONCE_SIZE) +
                                          " nonces, and the part's files not made yet on its disk need " +
                                          std::to_string(needed / NONCE_SIZE));
    }
}

// Needs check_plan_options to have passed: it makes sure of --part and of exactly two --dir
// values, the old directory first. The nonce ranges stay as they are; only where the files go
// changes.
int replace_directory(const PlanOptions& options, const PlanServices& services, std::ostream& out) {
    const ReadPlan read = read_plan_to_change(*options.replace, options.numeric_id);
    const PlanPart& part = part_named(read.plan, *options.part, read.source);
    DirectoryReplacement replacement{part.name, options.dir[0], options.dir[1], "", ""};
    if (replacement.old_directory == replacement.new_directory)
        throw Error(ErrorKind::Input, "Error: --dir " + replacement.old_directory + " is given twice: no change");
    const std::string host = services.host_name();
    // For another machine's part the new directory is taken as given, without a check of its
    // existence or room, and the mount point and UUID stay empty.
    if (part.name == host) {
        if (!is_directory(replacement.new_directory))
            throw Error(ErrorKind::Input, "Error: " + replacement.new_directory + " is not a directory");
        if (const auto where = file_system_of(replacement.new_directory)) {
            replacement.mount_point = where->mount_point;
            replacement.uuid = where->uuid;
        }
        check_new_directory_fits(read.plan, part, replacement);
    }
    const std::string text = replace_plan_directory(read.text, replacement, read.source);
    refuse_local_overlaps(decode_farm_plan(text, read.source), host);
    if (!options.json) {
        out << "Part \"" << part.name << "\": the files in " << replacement.old_directory << " go to "
            << replacement.new_directory;
        if (!replacement.mount_point.empty())
            out << " (on " << replacement.mount_point << (replacement.uuid.empty() ? "" : ", UUID " + replacement.uuid)
                << ")";
        out << "\n";
    }
    write_changed_plan(options, read, text, out);
    return 0;
}

// A job per part, written beside each other in --out; a plan whose part
// cannot be named as a machine is refused before any is written.
int emit_recipes(const PlanOptions& options, std::ostream& out) {
    // With --emit the single TARGET is the plan file itself; check_plan_options has made sure
    // there is exactly one.
    const std::string source = options.targets.front();
    const FarmPlan plan = read_plan_file(source);
    std::error_code error;
    // The recipes name the plan by its absolute path, because a job may start in another working
    // directory than this command.
    const std::string plan_path = fs::absolute(source, error).lexically_normal().string();
    // All recipes are built in memory before the output directory is created. The option's own
    // check lets only "slurm" and "k8s" through, so the other branch means k8s.
    const std::vector<Recipe> recipes =
        *options.emit == "slurm" ? slurm_recipes(plan, plan_path) : kubernetes_recipes(plan, plan_path);
    const fs::path directory = *options.out;
    // The error code is not looked at here; the test that follows decides, and it also catches a
    // path that exists but is a plain file.
    fs::create_directories(directory, error);
    if (!is_directory(directory.string()))
        throw Error(ErrorKind::Input, "Error: --out " + directory.string() + " is not a directory");
    for (const Recipe& recipe : recipes) write_file_atomically((directory / recipe.name).string(), recipe.text);
    out << "Plan identity: " << plan_identity(plan) << "\n";
    for (const Recipe& recipe : recipes) out << "Written " << (directory / recipe.name).string() << "\n";
    return 0;
}

void declare_plan_changes(CLI::App& plan, PlanOptions& options) {
    CLI::Option* extend =
        plan.add_option("--extend", options.extend, "Adds the TARGETs to the plan FILE after its last nonce")
            ->type_name("<FILE>");
    CLI::Option* replace =
        plan.add_option("--replace", options.replace, "Gives the files of --part in --dir OLD to NEW in the plan FILE")
            ->type_name("<FILE>");
    plan.add_option("--part", options.part, "With --replace: the part")->type_name("<NAME>")->needs(replace);
    plan.add_option("--dir", options.dir, "With --replace: the dead disk's directory and its new one")
        ->expected(2)
        ->allow_extra_args(false)
        ->type_name("<OLD> <NEW>")
        ->needs(replace);
    CLI::Option* emit = plan.add_option("--emit", options.emit, "Writes a job per part for Slurm or Kubernetes")
                            ->type_name("slurm|k8s")
                            ->check(CLI::IsMember({"slurm", "k8s"}));
    CLI::Option* stage = plan.add_option("--stage", options.stage,
                                         "The staging directory of the TARGETs' parts (as the hashing command's "
                                         "--stage; it replaces one a part has)")
                             ->type_name("<DIR[:SIZE]>")
                             ->check(stage_text());
    // CLI11 applies an exclusion in both directions, so each pair is stated once. --stage stays
    // allowed with --extend, where it applies to the added parts.
    extend->excludes(replace)->excludes(emit);
    replace->excludes(emit);
    stage->excludes(replace)->excludes(emit);
}

}  // namespace

// The options and the lambdas below hold references to `options`, which therefore has to outlive
// the parsing of `app`.
CLI::App* declare_plan_command(CLI::App& app, PlanOptions& options) {
    CLI::App* plan =
        app.add_subcommand("plan", "Plans disjoint nonce ranges for one account over many disks and machines");
    plan->footer(
        "TARGET: a directory of this machine (filled to its free space less the reserve, which targets on one file "
        "system share), or NAME:DIR[:SIZE] for "
        "machine NAME (SIZE in --mem's units; required for another machine).\n--extend FILE TARGET... adds the "
        "targets after the plan's last nonce; --replace FILE --part NAME --dir OLD NEW gives a dead disk's files to "
        "another directory; both rewrite FILE (or write --out) and keep its entries as they are. --emit slurm|k8s "
        "--out DIR FILE writes a job per part, pinned to the part's machine. --stage DIR[:SIZE] gives the TARGETs' "
        "parts a "
        "staging directory (\"stage\" in the plan; a run's own --stage overrides it).\nExit status: 0 planned, 1 bad "
        "input "
        "(the entry is named, nothing is written), 2 on a usage error.");
    // CLI11 runs the check before the callback, so text that is no unsigned decimal never reaches
    // the dereference.
    plan->add_option_function<std::string>(
            "-i,--id", [&options](const std::string& text) { options.numeric_id = *parse_unsigned(text); },
            "Your account ID (a number); with --extend or --replace, the plan's")
        ->type_name("<NUMERIC_ID>")
        ->check(unsigned_decimal());
    plan->add_option_function<std::string>(
            "-s,--sn", [&options](const std::string& text) { options.start_nonce = parse_unsigned(text); },
            "First nonce of the plan (default: after this ID's files in the local directories; with --extend, "
            "after the plan's last nonce too)")
        ->type_name("<START_NONCE>")
        ->check(unsigned_decimal());
    // "1TiB" stores 4194304 nonces (2^40 / 2^18) and keeps the text for the note printed later;
    // "4096" stores 4096 and leaves max_file_size unset, so no note is printed.
    plan->add_option_function<std::string>(
            "-n,--n",
            [&options](const std::string& text) {
                const NonceCount count = *parse_nonce_count(text);
                options.max_file_nonces = count.nonces;
                if (count.bytes) options.max_file_size = text;
            },
            "At most this many nonces per file, or a size (1TiB, 500GB: the whole nonces that fit in it) "
            "(default: one file per target)")
        ->type_name("<NONCES>")
        ->check(nonce_count_text());
    plan->add_option("TARGET", options.targets, "DIR or NAME:DIR[:SIZE] (--emit: the plan FILE)")->type_name("");
    plan->add_flag("--json", options.json, "Prints the plan as its JSON document");
    plan->add_option("--out", options.out, "Writes the plan's JSON document to FILE (--emit: the recipes to DIR)")
        ->type_name("<FILE>");
    declare_plan_changes(*plan, options);
    return plan;
}

// Holds the rules that depend on how many values were given or on which form is used; plain
// conflicts between two options are declared in declare_plan_changes.
void check_plan_options(const PlanOptions& options) {
    const bool replace = options.replace.has_value();
    if (options.emit) {
        if (options.targets.size() != 1) throw CLI::ValidationError("--emit", "takes one plan FILE");
        if (!options.out) throw CLI::RequiredError("--emit needs --out DIR");
        // --extend, --replace and --stage are already excluded with --emit by the parser, and
        // --part and --dir need --replace, so only these four are left to refuse.
        if (options.numeric_id || options.start_nonce || options.max_file_nonces || options.json)
            throw CLI::ValidationError("--emit", "takes only --out and the plan FILE");
        // Returns early because the rules below are about targets and IDs, which --emit does not
        // take.
        return;
    }
    if (replace && (!options.targets.empty() || options.start_nonce || options.max_file_nonces))
        throw CLI::ValidationError("--replace", "takes no TARGET, --sn or --n: the ranges stay");
    if (replace && (!options.part || options.dir.size() != 2))
        throw CLI::RequiredError("--replace needs --part NAME and --dir OLD NEW");
    if (!replace && options.targets.empty()) throw CLI::RequiredError("TARGET");
    // Only a new plan needs --id: --extend reads the ID from the plan it changes.
    if (!replace && !options.extend && !options.numeric_id) throw CLI::RequiredError("--id");
}

PartOptions declare_part_options(CLI::App& app, PartChoice& choice) {
    PartOptions options{};
    options.plan = app.add_option("--plan", choice.plan_file, "Runs (or checks) one part of a plan made by `plan`")
                       ->type_name("<FILE>");
    options.part = app.add_option("--part", choice.part, "The plan's part to run (default: this host's name)")
                       ->type_name("<NAME>");
    // Bound to no variable, since it may be given without a number; read_part_options takes its
    // value through the returned pointer.
    options.part_index = app.add_option("--part-index",
                                        "The plan's Nth part (from 0); without N: "
                                        "SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX")
                             ->expected(0, 1)
                             ->type_name("[<N>]")
                             ->check(unsigned_decimal());
    options.part->excludes(options.part_index);
    options.part->needs(options.plan);
    options.part_index->needs(options.plan);
    return options;
}

void read_part_options(const PartOptions& options, PartChoice& choice) {
    // Being given and having a number are kept apart: "--part-index 3" sets the flag and the
    // number 3, while a bare "--part-index" sets the flag and leaves part_index as it was.
    choice.part_index_given = options.part_index->count() > 0;
    const auto& results = options.part_index->results();
    if (!results.empty() && !results.front().empty()) choice.part_index = parse_unsigned(results.front());
}

// The parser lets at most one of --emit, --extend and --replace through, so the order of these
// tests decides nothing. What remains is a new plan, for which check_plan_options has made sure of
// --id and at least one target.
int run_plan_command(const PlanOptions& options, const PlanServices& services, std::ostream& out) {
    if (options.emit) return emit_recipes(options, out);
    if (options.extend) return extend_plan(options, services, out);
    if (options.replace) return replace_directory(options, services, out);
    const std::string host = services.host_name();
    std::vector<PlanTarget> targets;
    SpaceLeft left;
    for (const std::string& text : options.targets) targets.push_back(resolve_target(text, services, host, left));
    const uint64_t numeric_id = *options.numeric_id;
    // The targets have to be resolved first, because the default start looks through their local
    // directories for files of the account.
    const uint64_t start = options.start_nonce ? *options.start_nonce : default_start(numeric_id, targets, host);
    const FarmPlan plan =
        with_stage(compute_farm_plan(numeric_id, start, targets, options.max_file_nonces.value_or(0)), options.stage);
    // Comes before the first output, so a refused plan neither replaces an existing --out file nor
    // prints a table.
    refuse_local_overlaps(plan, host);
    const std::string document = encode_farm_plan(plan);
    if (options.out) write_file_atomically(*options.out, document);
    if (options.json) {
        out << document;
    } else {
        if (options.max_file_size) out << nonce_count_note("--n", *options.max_file_size) << "\n";
        print_table(plan, out);
        out << "Plan identity: " << plan_identity(plan) << "\n";
        if (options.out) out << "Written to " << *options.out << "\n";
    }
    return 0;
}

}  // namespace kest
