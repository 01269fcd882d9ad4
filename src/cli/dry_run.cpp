/*
 * Works out what a command would do with each planned file and prints it as a list with a closing
 * total. dry_run_file only reads a file's resume record and picks the action from it;
 * print_dry_run then formats the results and sums the work left.
 */
#include "cli/dry_run.h"

#include <ostream>

#include "core/poc_hashing.h"
#include "hashfile/hash_file.h"
#include "system/progress_bar.h"

namespace kest {

namespace {

// Each word is padded to eight characters so that the paths after it line up.
std::string action_text(const DryRunFile& file) {
    switch (file.action) {
        case DryRunAction::Make: return "make    ";
        case DryRunAction::Resume: return "resume  ";
        case DryRunAction::Complete: return "complete";
        case DryRunAction::FillDisk: return "make    ";
    }
    return "make    ";
}

std::string file_line(const DryRunFile& file) {
    const NonceRange& range = file.range;
    std::string line = action_text(file) + " " +
                       hash_file_path(file.directory, file.numeric_id, range.start, range.count) + ": " +
                       describe_nonces(range) + " (" + std::to_string(range.count) + " nonces, " +
                       format_bytes(range.count * NONCE_SIZE) + ")";
    if (file.action == DryRunAction::Resume) line += ", " + std::to_string(file.recorded) + " in it already";
    if (file.action == DryRunAction::Complete) line += ", complete already";
    if (file.action == DryRunAction::FillDisk) line += ", as much as the disk's free space holds now";
    return line;
}

}  // namespace

DryRunFile dry_run_file(const std::string& directory, uint64_t numeric_id, NonceRange range, uint64_t fill_estimate) {
    // Decided before any record is looked up, because the path needs a real count. The estimate
    // becomes the range's count, and nothing is taken as recorded.
    if (range.count == 0) return {directory, numeric_id, {range.start, fill_estimate}, 0, DryRunAction::FillDisk};
    DryRunFile file{directory, numeric_id, range, 0, DryRunAction::Make};
    const ResumeInfo record = read_resume_info(hash_file_path(directory, numeric_id, range.start, range.count));
    // Without a readable record the file counts as one to make, with 0 recorded.
    if (!record.ok) return file;
    file.recorded = record.value;
    // For 1000 planned nonces, a record of 400 means resume and one of 1000 or more means
    // complete. A readable record of 0 is still a resume.
    file.action = record.value >= range.count ? DryRunAction::Complete : DryRunAction::Resume;
    return file;
}

void print_dry_run(const std::vector<DryRunFile>& files, std::ostream& out) {
    uint64_t to_hash = 0, made = 0, resumed = 0;
    for (const DryRunFile& file : files) {
        out << file_line(file) << "\n";
        if (file.action == DryRunAction::Complete) continue;
        // Cannot wrap below zero for results of dry_run_file: a record that reaches the count
        // makes the file Complete, and those were skipped above.
        to_hash += file.range.count - file.recorded;
        if (file.action == DryRunAction::Resume)
            ++resumed;
        else
            ++made;
    }
    out << "Dry run: " << files.size() << " file(s), " << made << " to make, " << resumed << " to resume, " << to_hash
        << " nonces (" << format_bytes(to_hash * NONCE_SIZE) << ") to hash; nothing was made.\n";
}

}  // namespace kest
