/*
 * Picks one part of a farm plan for this machine, checks it against the disks and the ledger, and
 * turns it into a job. prepare_part runs the steps in order: choose_part reads the plan and copies
 * the part out, then check_part_against_disks throws on an overlap or removes the files of
 * unusable disks from that copy. The checks share a map from disk key to problem, where a disk's
 * first problem stands and later checks pass it over. part_job carries those problems into the
 * job. Writing to the ledger is a separate step, enter_part_in_ledger, that the caller makes after
 * preparing.
 */
#include "pipeline/plan_part.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "common/error.h"
#include "core/poc_hashing.h"
#include "hashfile/account_files.h"
#include "hashfile/hash_file.h"
#include "hashfile/ledger.h"
#include "pipeline/held_hash_file.h"
#include "system/atomic_file.h"
#include "system/disk.h"
#include "system/file_system.h"
#include "system/machine.h"
#include "system/text.h"

namespace kest {

namespace {

// Takes the error_code form so that a path that cannot be read gives false instead of an
// exception.
bool is_directory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// The part's files by directory, each directory listed once.
std::map<std::string, std::vector<const PlanFile*>> files_by_directory(const PlanPart& part) {
    // The pointers lead into part.files, so the part must outlive the map and its file list must
    // not change meanwhile. Directories come out sorted by path, and the files of each keep the
    // plan's order.
    std::map<std::string, std::vector<const PlanFile*>> by_directory;
    for (const PlanFile& file : part.files) by_directory[file.directory].push_back(&file);
    return by_directory;
}

// The first variable that is set decides. If its value is not a number, that is an error, and the
// second variable is not tried.
uint64_t part_index_from_environment(const PlanServices& services) {
    for (const char* name : {"SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX"}) {
        if (const auto value = services.environment(name)) {
            if (const auto index = parse_unsigned(*value)) return *index;
            throw Error(ErrorKind::Usage, std::string("Error: ") + name + "=" + *value + " is not a part index");
        }
    }
    throw Error(
        ErrorKind::Usage,
        "Error: --part-index without a value reads SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX, and neither is set");
}

// The part's new files on each disk must fit in its free space (less the
// reserve): a disk too small is found before any file is made. A file
// already there is resumed in the space it holds. Adds each such disk's
// problem, by disk.
void find_disks_too_small(const ChosenPart& chosen, std::map<std::string, std::string>& dead) {
    // Summed by disk and not by directory, because two directories on one file system draw on the
    // same free space.
    std::map<std::string, uint64_t> needed;  // by disk
    for (const PlanFile& file : chosen.part.files) {
        const NonceRange& range = file.range;
        const std::string disk = disk_of(file.directory);
        // A disk already given up needs no second reason, and a file whose name is taken adds
        // nothing to the new space needed.
        if (dead.count(disk) ||
            name_taken(hash_file_path(file.directory, chosen.plan.numeric_id, range.start, range.count)))
            continue;
        // The running total includes this file. With room for 1500 nonces and two new files of
        // 1000 each, the first passes at 1000 and the second fails the disk at 2000.
        const uint64_t bytes = needed[disk] += range.count * NONCE_SIZE;
        const uint64_t usable = usable_disk_space(file.directory);
        if (bytes > usable) {
            dead[disk] = "Error: " + chosen.source + ": " + describe_plan_file(chosen.plan, chosen.part, file) +
                         ": the disk of " + file.directory + " has room for " + std::to_string(usable / NONCE_SIZE) +
                         " nonces, and the part's new files on it need " + std::to_string(bytes / NONCE_SIZE);
        }
    }
}

std::string describe(const std::string& mount_point, const std::string& uuid) {
    return "the file system mounted at " + mount_point + (uuid.empty() ? "" : " (UUID " + uuid + ")");
}

// A planned file goes only onto the file system `plan` found: an unmounted
// disk leaves its mount point on the system disk, a swapped one another UUID.
void find_disks_not_planned(const ChosenPart& chosen, std::map<std::string, std::string>& dead) {
    for (const PlanFile& file : chosen.part.files) {
        const std::string disk = disk_of(file.directory);
        // Left out here are files with no recorded mount point, which get a warning instead, disks
        // that already have a problem, and missing directories, which the caller has dealt with
        // before.
        if (file.mount_point.empty() || dead.count(disk) || !is_directory(file.directory)) continue;
        // A file system that cannot be identified becomes an empty id. Its mount point cannot
        // equal the recorded one, which is not empty here, so the disk is refused rather than let
        // through.
        const FileSystemId now = file_system_of(file.directory).value_or(FileSystemId{});
        // The mount point must match in any case; the UUID is compared when the plan recorded one.
        // The same mount point with another UUID is therefore a swapped disk.
        if (now.mount_point == file.mount_point && (file.uuid.empty() || now.uuid == file.uuid)) continue;
        dead[disk] = "Error: " + chosen.source + ": " + describe_plan_file(chosen.plan, chosen.part, file) + ": " +
                     file.directory + " is on " + describe(now.mount_point, now.uuid) + ", not on " +
                     describe(file.mount_point, file.uuid) + " as planned (a disk not mounted, or another disk)";
    }
}

// Files of a plan written by hand carry no file system: they are not checked.
std::vector<std::string> unchecked_file_systems(const ChosenPart& chosen) {
    std::vector<std::string> warnings;
    for (const PlanFile& file : chosen.part.files) {
        if (!file.mount_point.empty()) continue;
        warnings.push_back("Warning: " + chosen.source + ": " + describe_plan_file(chosen.plan, chosen.part, file) +
                           ": no file system recorded (a plan written by hand): its disk is not checked");
    }
    return warnings;
}

}  // namespace

// Binds the services to the real system. Warnings about a sector size are dropped here, as this
// interface has no place to pass them on.
PlanServices system_plan_services() {
    PlanServices services;
    services.sector_size = [](const std::string& directory) {
        return get_sector_size(directory, [](const std::string&) {});
    };
    services.host_name = host_name;
    services.environment = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // An unset variable and one set to an empty text are different answers: the first gives no
        // value, the second an empty string.
        if (value == nullptr) return std::nullopt;
        // Copied at once, since the buffer getenv points to may change when the environment does.
        return std::string(value);
    };
    return services;
}

FarmPlan read_plan_file(const std::string& path) { return decode_farm_plan(read_text_file(path), path); }

// The caller must have set choice.plan_file, which is read without a check. An index, when asked
// for, takes precedence over a part name.
ChosenPart choose_part(const PartChoice& choice, const PlanServices& services) {
    ChosenPart chosen;
    chosen.source = *choice.plan_file;
    chosen.plan = read_plan_file(chosen.source);
    if (choice.part_index_given) {
        const uint64_t index = choice.part_index ? *choice.part_index : part_index_from_environment(services);
        // Indexes count from 0, so a plan of 3 parts takes 0 to 2.
        if (index >= chosen.plan.parts.size()) {
            throw Error(ErrorKind::Input, "Error: part index " + std::to_string(index) + " is beyond the " +
                                              std::to_string(chosen.plan.parts.size()) + " part(s) of " +
                                              chosen.source);
        }
        // The part is a copy: the disk checks later remove files from it, while chosen.plan keeps
        // the part as planned.
        chosen.part = chosen.plan.parts[index];
    } else {
        // The host name is asked for even when a part is named, because the argument of value_or
        // is evaluated first; the service must be set in both cases.
        chosen.part = part_named(chosen.plan, choice.part.value_or(services.host_name()), chosen.source);
    }
    return chosen;
}

// Looks at one directory at a time and returns the first overlap found, in order of directory
// path. The pointer in the result leads into `part`, which must outlive it.
std::optional<std::pair<const PlanFile*, FileOverlap>> overlap_on_disk(uint64_t numeric_id, const PlanPart& part) {
    for (const auto& [directory, files] : files_by_directory(part)) {
        // Built in the same order as `files`, so that the index overlap_among returns in
        // found->wanted also picks the planned file.
        std::vector<NonceRange> wanted;
        for (const PlanFile* file : files) wanted.push_back(file->range);
        std::vector<AccountFile> there = account_files(directory, numeric_id);
        // A planned file's copy on a dead disk it replaces is not another file.
        std::set<std::string> replaced;
        for (const PlanFile* file : files) {
            // The path is built from the old directory and the same range, so the ledger's entry
            // is matched by its exact name. Another file that overlaps the range still counts.
            for (const std::string& old : file->replaces)
                replaced.insert(known_file_path(old, numeric_id, file->range));
        }
        // Adds what the ledger knows of to what is in the directory itself, so a range already
        // hashed on another disk is caught too.
        for (AccountFile& file : known_account_files(numeric_id, directory)) {
            if (!replaced.count(file.name)) there.push_back(std::move(file));
        }
        if (const auto found = overlap_among(numeric_id, wanted, there))
            return std::pair{files[found->wanted], found->overlap};
    }
    return std::nullopt;
}

// The overlap check comes first and throws before `chosen` is changed. The disk checks then run in
// a fixed order: missing directory, wrong file system, too little space. Measuring space before
// the file system is confirmed could blame the system disk for a disk that is not mounted.
PartDisks check_part_against_disks(ChosenPart& chosen) {
    if (const auto found = overlap_on_disk(chosen.plan.numeric_id, chosen.part)) {
        const auto& [file, overlap] = *found;
        throw Error(ErrorKind::Input, "Error: " + chosen.source + ": " +
                                          describe_plan_file(chosen.plan, chosen.part, *file) + " overlaps " +
                                          overlap.file.name + " already in " + file->directory + " (" +
                                          describe_nonces(overlap.nonces) + ")");
    }
    std::map<std::string, std::string> dead;  // a problem by disk
    for (const PlanFile& file : chosen.part.files) {
        if (!is_directory(file.directory) && !dead.count(disk_of(file.directory))) {
            dead[disk_of(file.directory)] = "Error: " + chosen.source + ": " +
                                            describe_plan_file(chosen.plan, chosen.part, file) + ": " + file.directory +
                                            " is not a directory";
        }
    }
    find_disks_not_planned(chosen, dead);
    find_disks_too_small(chosen, dead);
    // Filtered by disk, so one bad directory also takes out the part's files in other directories
    // on the same file system.
    std::vector<PlanFile> healthy;
    for (const PlanFile& file : chosen.part.files) {
        if (!dead.count(disk_of(file.directory))) healthy.push_back(file);
    }
    chosen.part.files = std::move(healthy);
    // The warnings are collected after the filter, so they name files that will run and not those
    // of disks left out.
    PartDisks disks{unchecked_file_systems(chosen), {}};
    // The keys serve to keep one problem per disk and are dropped here; the problem's own text
    // names the file and its directory.
    for (const auto& [disk, problem] : dead) disks.dead.push_back(problem);
    return disks;
}

// Enters the files now in chosen.part. Call it after check_part_against_disks, or files of disks
// that cannot be written would be recorded as being here.
void enter_part_in_ledger(const ChosenPart& chosen) {
    for (const PlanFile& file : chosen.part.files)
        enter_new_file(chosen.plan.numeric_id, file.range, file.directory, false, file.replaces);
}

PreparedPart prepare_part(const PartChoice& choice, const PlanServices& services) {
    PreparedPart prepared;
    prepared.chosen = choose_part(choice, services);
    // Counted before the check, which shrinks the file list: a part of 5 files with 2 on a dead
    // disk keeps 5 here and 3 in chosen.part.
    prepared.planned_files = prepared.chosen.part.files.size();
    prepared.disks = check_part_against_disks(prepared.chosen);
    return prepared;
}

// The other part_job sees just the files that remain, so the dead disks get no index and no
// thread. Their problems travel in disks_left_out, which run_job reads when it combines the
// results.
Job part_job(const HasherTask& settings, const PreparedPart& part) {
    Job job = part_job(settings, part.chosen.part);
    job.disks_left_out = part.disks.dead;
    job.planned_files = part.planned_files;
    return job;
}

}  // namespace kest
