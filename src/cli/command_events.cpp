/*
 * Turns a command's planned files and its exit status into the figures, JSON objects and words of
 * its progress events. Each file's state is read through dry_run_file at the moment of the call,
 * so counts taken before and after a run can differ.
 */
#include "cli/command_events.h"

#include "cli/dry_run.h"
#include "hashfile/hash_file.h"

namespace kest {

CommandTotals count_command_files(const std::vector<CommandFile>& files) {
    CommandTotals totals;
    for (const CommandFile& file : files) {
        const DryRunFile now = dry_run_file(file.directory, file.numeric_id, file.range);
        ++totals.files;
        if (now.action == DryRunAction::Complete) ++totals.files_complete;
        totals.nonces_total += file.range.count;
        // Capped at the planned count, so the recorded sum cannot pass the total: files of 100
        // nonces each, with 100 and 40 recorded, give 140 of 200 and one complete.
        totals.nonces_recorded += std::min(now.recorded, file.range.count);
    }
    return totals;
}

nlohmann::json totals_json(const CommandTotals& totals) {
    return {{"files", totals.files},
            {"files_complete", totals.files_complete},
            {"nonces_total", totals.nonces_total},
            {"nonces_recorded", totals.nonces_recorded}};
}

nlohmann::json file_queued_event(const CommandFile& file, uint64_t index, uint64_t files) {
    const DryRunFile now = dry_run_file(file.directory, file.numeric_id, file.range);
    // A file that fills the disk is reported as "make" too.
    const char* action = now.action == DryRunAction::Complete ? "complete"
                         : now.action == DryRunAction::Resume ? "resume"
                                                              : "make";
    // The path is built from the count, so a file still to be sized by its run has none to give.
    const std::string path = file.range.count == 0
                                 ? ""
                                 : hash_file_path(file.directory, file.numeric_id, file.range.start, file.range.count);
    return {{"event", "file_queued"},
            {"file", path},
            {"file_index", index},
            {"files", files},
            {"start_nonce", file.range.start},
            {"nonces_total", file.range.count},
            {"nonces_recorded", now.recorded},
            {"action", action}};
}

const char* outcome_of_status(int status) {
    if (status == 0) return "completed";
    // Any status other than 0, 1 and 2 counts as a stop.
    return status == 1 || status == 2 ? "failed" : "stopped";
}

}  // namespace kest
