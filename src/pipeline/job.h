// A job: an ordered list of hash files over one or more disks (one file, a
// series, fill-the-disk, a plan's part), run file by file, the disks at once.
// The rules above a single file live here once, for both front ends: the
// series record, the skip of complete files, the scheduling of disks, how a
// job ends and the exit status that follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "hashfile/account_plan.h"
#include "hashfile/farm_plan.h"
#include "pipeline/hasher.h"
#include "pipeline/run_events.h"
#include "pipeline/task.h"

namespace kest {

enum class JobKind {
    File,    // one file (or a benchmark), from a start nonce or filling the disk
    Series,  // files one after another after the account's files, with a record
    Part,    // a plan's part for this machine: its files on their disks
};

struct JobFile {
    std::string directory;
    NonceRange range;                   // count 0: fill the disk
    bool resumed = false;               // a series: an incomplete file of the account, continued
    size_t disk = 0;                    // index in Job::disks
    std::vector<std::string> replaces;  // a part's file: the directories it was planned in before (the ledger)
};

struct Job {
    JobKind kind = JobKind::File;
    // What every file's run shares (threads, GPUs, memory, direct I/O, the
    // stop flag); each file sets its directory, range and sector size.
    HasherTask settings;
    std::vector<JobFile> files;      // in hashing order
    std::vector<std::string> disks;  // one key per file system the files are on, in order of first use
    uint64_t already_complete = 0;   // a recorded series' files that need no hashing (not in `files`)
    std::optional<SeriesRecord> series;
    // A part: each file's sector size is read for its own directory (with
    // direct I/O), and a file whose record says it is complete is skipped.
    bool per_file_disks = false;
    // A part: its disks that cannot be written, each named with its fault
    // (they fail the part at its end), and its files in the plan, theirs included.
    std::vector<std::string> disks_left_out;
    size_t planned_files = 0;
};

// Which disk a directory is on: the same text for directories on one file
// system (the directory itself when it cannot be read).
std::string disk_of(const std::string& directory);

// A single file or a series (`series`) as the account planner chose it.
Job account_job(const HasherTask& settings, const FilePlan& plan, bool series);
// A plan's part: its files in the plan's order, grouped by disk, staged
// through the part's staging directory unless `settings` has one of its own.
Job part_job(const HasherTask& settings, const PlanPart& part);

// Where file `index` stands in the job as users count: "file 3 of 5".
struct JobPosition {
    uint64_t number = 1;
    uint64_t of = 1;
};
JobPosition job_position(const Job& job, size_t index);

// The pool of a job whose disks are written at once speaks for no file.
inline constexpr size_t NO_FILE = static_cast<size_t>(-1);

namespace job_event {
struct Started {
    uint64_t files = 0;  // counted as users count them (a series' complete files too)
    size_t disks = 0;
    bool at_once = false;  // the disks are written at once, on one hashing pool
};
// The file is complete on its disk already: nothing to hash.
struct FileSkipped {
    size_t file = 0;
};
// The file's run is about to start.
struct FileStarted {
    size_t file = 0;
};
// A warning of the job about one file (its disk's sector size).
struct FileWarning {
    size_t file = 0;
    std::string text;  // as the lower layer gave it, with its line breaks
};
// One event of the file's run (file NO_FILE: the shared pool's own account).
struct FileEvent {
    size_t file = 0;
    const RunEvent& event;
};
struct FileEnded {
    size_t file = 0;
    RunOutcome outcome = RunOutcome::Completed;
};
// A disk's files stopped by an error outside their runs; the other disks go on.
struct DiskFailed {
    size_t disk = 0;
    Error error;
};
// Exactly one, the last event of every job that started.
struct Ended {
    RunOutcome outcome = RunOutcome::Completed;
    uint64_t files = 0;                       // as in Started
    uint64_t done = 0;                        // complete now, those complete before included
    uint64_t hashed_now = 0;                  // files whose run completed in this job
    uint64_t resumed = 0;                     // of those, files that were resumed
    uint64_t already_complete = 0;            // files that needed no hashing
    std::vector<std::string> disks_left_out;  // a part's (Job::disks_left_out): the part failed
};
}  // namespace job_event

using JobEvent =
    std::variant<job_event::Started, job_event::FileSkipped, job_event::FileStarted, job_event::FileWarning,
                 job_event::FileEvent, job_event::FileEnded, job_event::DiskFailed, job_event::Ended>;

// Receives a job's events. With several disks the disks' threads call it at
// once: it must be thread-safe; the events of one file come from its disk's
// thread (and the run's own threads) in order.
class JobObserver {
public:
    virtual ~JobObserver() = default;
    virtual void on(const JobEvent& event) = 0;
};

// A file's run as a job runs it: through the task's staging directory when
// it has one (--stage, or a plan part's), else run_hashing.
RunOutcome run_job_file(const HasherTask& task, RunObserver& observer, SharedHashing* shared);

// What a job asks of the run and the system, passed in so that front ends
// and tests choose (hooks, a run without hashing).
struct JobServices {
    // One file's run; on the shared hashing of several disks when given one.
    std::function<RunOutcome(const HasherTask&, RunObserver&, SharedHashing*)> run_file = run_job_file;
    // The hashing the disks of a job share; empty: each run hashes on its own.
    std::function<std::shared_ptr<SharedHashing>(const HasherTask&, unsigned, RunObserver&)> open_shared_hashing;
    // A directory's sector size (a part's files, with direct I/O).
    std::function<uint64_t(const std::string&, const WarningSink&)> sector_size;
};

// The system's: runs that hash (and stage, when the task asks), one hashing
// the disks share, the disks' sector sizes. Both front ends run with these.
JobServices system_job_services();

// Runs the job to its end: each disk's files one after another, the disks at
// once. A failed file ends its disk (a series' next file would leave a gap),
// a stop ends them all; the files left resume with the same job. A series
// keeps its record until its last file is complete. Errors before the first
// event (the series record cannot be written) are thrown as Error; after it,
// the job ends with Ended.
job_event::Ended run_job(const Job& job, const JobServices& services, JobObserver& observer);

// "3 of 3 file(s) done (1 resumed, 1 new, 1 already complete)"; the last part
// only when some files needed no hashing.
std::string job_tally(const job_event::Ended& end);

// CPU hashing threads for a job, in both front ends: the processor count, or
// `cpu` up to twice that; 0 (GPUs only) when GPUs are given without `cpu`.
// Never above 255.
uint8_t cpu_thread_count(std::optional<uint8_t> cpu, bool gpus_given, unsigned processors);

// The process's exit status after a job or a run: 0 completed, 1 failed,
// 128 + the signal that stopped it (1 when stopped otherwise).
int exit_status(RunOutcome outcome, int stop_signal = 0);
// After an Error ended the command: 2 for a usage error, 1 for the others.
int exit_status(const Error& error);

}  // namespace kest
