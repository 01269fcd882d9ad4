/*
 * Builds a job from a planned set of hash files and runs it, reporting each step to one observer.
 * account_job and part_job fill in a Job; run_job then takes its files through run_disk, on the
 * calling thread for a single disk, or on a thread per disk with shared hashing for several.
 * combine folds the disks' results into the Ended event, which run_job sends last and also
 * returns. The disk threads read the same Job without changing it, and each writes its own result.
 * job_tally and exit_status turn an outcome into a line of text and a process status.
 */
#include "pipeline/job.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "hashfile/hash_file.h"
#include "pipeline/staging.h"
#include "system/disk.h"

namespace kest {

namespace {

// Keys are appended and never moved, so an index handed out earlier stays valid. The keys A, B, A
// give 0, 1, 0 and leave two disks in the list.
size_t disk_index(std::vector<std::string>& disks, const std::string& key) {
    const auto it = std::find(disks.begin(), disks.end(), key);
    if (it != disks.end()) return size_t(it - disks.begin());
    disks.push_back(key);
    return disks.size() - 1;
}

// A record that could not be read, or one short of the full count, makes the file count as not
// complete, so it goes on to a normal run.
bool file_complete(const std::string& directory, uint64_t numeric_id, NonceRange range) {
    const ResumeInfo record = read_resume_info(hash_file_path(directory, numeric_id, range.start, range.count));
    return record.ok && record.value == range.count;
}

// Hands the events of one file's run (or of the shared pool) to the job's observer.
class FileEvents : public RunObserver {
public:
    FileEvents(JobObserver& observer, size_t file) : observer_(observer), file_(file) {}
    // FileEvent holds a reference to the run's event, so an observer that wants to keep it past
    // this call must copy what it needs.
    void on(const RunEvent& event) override { observer_.on(job_event::FileEvent{file_, event}); }

private:
    JobObserver& observer_;
    size_t file_;
};

// What one disk's files came to.
struct DiskEnd {
    // run_disk fills this struct by position when a stop ends it, so the order of the fields
    // matters. The default outcome is what a disk with nothing left to hash reports.
    RunOutcome outcome = RunOutcome::Completed;
    uint64_t hashed = 0;   // files whose run completed
    uint64_t resumed = 0;  // of those, resumed ones
    uint64_t skipped = 0;  // complete already
};

// Starts from a copy of the job's shared settings and overwrites what differs per file. The sector
// size from the settings stands unless all three conditions below hold: a part's job, direct I/O,
// and a service to ask.
HasherTask file_task(const Job& job, const JobFile& file, const JobServices& services, JobObserver& observer,
                     size_t index) {
    HasherTask task = job.settings;
    task.path = file.directory;
    task.start_nonce = file.range.start;
    task.nonces = file.range.count;
    task.replaces = file.replaces;
    if (job.per_file_disks && task.direct_io && services.sector_size) {
        task.sector_size = services.sector_size(file.directory, [&](const std::string& warning) {
            observer.on(job_event::FileWarning{index, warning});
        });
    }
    return task;
}

// A failure that escapes a file's run reaches the observer as the run's own
// failure, so that both front ends show it where they show a failed run.
RunOutcome run_one_file(const HasherTask& task, const JobServices& services, RunObserver& events,
                        SharedHashing* shared) {
    return run_reporting_failure(events, [&] { return services.run_file(task, events, shared); });
}

// One disk's files, one after another; ends at a file that stopped or failed.
DiskEnd run_disk(const Job& job, size_t disk, const JobServices& services, JobObserver& observer,
                 SharedHashing* shared) {
    DiskEnd end;
    // Walks the whole job rather than a list per disk, so that k, the index every event carries,
    // is the file's place in the job.
    for (size_t k = 0; k < job.files.size(); ++k) {
        const JobFile& file = job.files[k];
        if (file.disk != disk) continue;
        // Checked before the stop flag, so complete files met before the first unfinished one are
        // still counted as skipped after a stop.
        if (job.per_file_disks && file_complete(file.directory, job.settings.numeric_id, file.range)) {
            observer.on(job_event::FileSkipped{k});
            ++end.skipped;
            continue;
        }
        // A stop noticed between files sends no FileStarted for this one, and the counts gathered
        // so far go back with the outcome.
        if (stop_requested(job.settings.stop_flag)) return {RunOutcome::Stopped, end.hashed, end.resumed, end.skipped};
        observer.on(job_event::FileStarted{k});
        const HasherTask task = file_task(job, file, services, observer, k);
        FileEvents events(observer, k);
        end.outcome = run_one_file(task, services, events, shared);
        observer.on(job_event::FileEnded{k, end.outcome});
        // FileEnded has been sent by now, so the observer has seen how the last file ended before
        // the disk gives up the rest.
        if (end.outcome != RunOutcome::Completed) return end;
        ++end.hashed;
        if (file.resumed) ++end.resumed;
    }
    return end;
}

// run_disk; what escapes it (a record or a sector size that cannot be read)
// fails that disk alone, as a DiskFailed event.
DiskEnd run_disk_reporting_failure(const Job& job, size_t disk, const JobServices& services, JobObserver& observer,
                                   SharedHashing* shared) {
    // Nothing derived from std::exception may leave here: on a disk's own thread it would end the
    // whole process, and the other disks with it.
    try {
        return run_disk(job, disk, services, observer, shared);
    } catch (const Error& error) {
        observer.on(job_event::DiskFailed{disk, error});
    } catch (const std::exception& error) {
        // An exception of another type has no ErrorKind, so it is reported as Internal with its
        // text kept.
        observer.on(job_event::DiskFailed{disk, Error(ErrorKind::Internal, std::string("Error: ") + error.what())});
    }
    return DiskEnd{RunOutcome::Failed};
}

// The job's disks at once, each on its own thread, on one shared hashing.
std::vector<DiskEnd> run_disks_at_once(const Job& job, const JobServices& services, JobObserver& observer) {
    // The pool's own events (the machine, the GPUs); it outlives the hashing it reports for.
    FileEvents pool_events(observer, NO_FILE);
    // Declared after pool_events and so destroyed before it. It stays null when the service is
    // empty, and the runs then get a null pointer.
    std::shared_ptr<SharedHashing> hashing;
    if (services.open_shared_hashing) {
        HasherTask settings = job.settings;
        // The shared hashing belongs to no single file, so it is opened without a nonce range. The
        // count passed with it is the number of disks, as each disk runs one file at a time.
        settings.start_nonce = settings.nonces = 0;
        hashing = services.open_shared_hashing(settings, static_cast<unsigned>(job.disks.size()), pool_events);
    }
    // Sized before the first thread starts, so that each thread can write its own element without
    // a lock; the vector must not grow while they run.
    std::vector<DiskEnd> ends(job.disks.size());
    std::vector<std::thread> threads;
    for (size_t d = 0; d < job.disks.size(); ++d) {
        // The disk number is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before this function
        // returns.
        threads.emplace_back(
            [&, d] { ends[d] = run_disk_reporting_failure(job, d, services, observer, hashing.get()); });
    }
    for (std::thread& thread : threads) thread.join();
    return ends;
}

// A failed disk does not stop the others; the job fails with it.
job_event::Ended combine(const Job& job, const std::vector<DiskEnd>& ends) {
    job_event::Ended end;
    // With 2 files recorded as complete before and 5 in the job, of which 1 is skipped and 4 are
    // hashed, files is 7, already_complete 3 and done 7.
    end.files = job.already_complete + job.files.size();
    end.already_complete = job.already_complete;
    for (const DiskEnd& disk : ends) {
        end.hashed_now += disk.hashed;
        end.resumed += disk.resumed;
        end.already_complete += disk.skipped;
        // Failed outranks Stopped, which outranks Completed, whatever the order of the disks:
        // Completed, Stopped, Failed gives Failed, and a Stopped after a Failed changes nothing.
        if (disk.outcome == RunOutcome::Failed || end.outcome == RunOutcome::Completed) end.outcome = disk.outcome;
    }
    end.done = end.already_complete + end.hashed_now;
    // A part is done only on all its disks; a stop still says it was stopped.
    end.disks_left_out = job.disks_left_out;
    // This also covers a part with no usable disk at all: it has no files, so its run comes out as
    // Completed and would otherwise pass for a success.
    if (!end.disks_left_out.empty() && end.outcome == RunOutcome::Completed) end.outcome = RunOutcome::Failed;
    return end;
}

}  // namespace

RunOutcome run_job_file(const HasherTask& task, RunObserver& observer, SharedHashing* shared) {
    return run_hashing_maybe_staged(task, observer, {}, shared);
}

// The device number makes two directories on one file system share a key. A directory that stat
// cannot read gets its own path as key, so two missing directories count as two disks.
std::string disk_of(const std::string& directory) {
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 ? "device " + std::to_string(info.st_dev) : directory;
}

// All files share the one directory of the settings, hence a single disk with index 0.
// per_file_disks stays false, so run_disk neither looks for complete files nor asks for sector
// sizes; the plan has already counted the complete ones.
Job account_job(const HasherTask& settings, const FilePlan& plan, bool series) {
    Job job;
    job.kind = series ? JobKind::Series : JobKind::File;
    job.settings = settings;
    job.disks = {disk_of(settings.path)};
    for (const PlannedFile& file : plan.files) job.files.push_back({settings.path, file.range, file.resumed, 0, {}});
    job.already_complete = plan.already_complete;
    job.series = plan.series;
    return job;
}

Job part_job(const HasherTask& settings, const PlanPart& part) {
    Job job;
    job.kind = JobKind::Part;
    job.settings = settings;
    // Read when the plan was: a part's "stage" is always one.
    if (job.settings.stage.directory.empty() && !part.stage.empty())
        job.settings.stage = parse_stage_request(part.stage).value_or(StageRequest{});
    // Makes run_disk skip files already complete, which lets the same part be run again, and makes
    // file_task read the sector size of each file's directory.
    job.per_file_disks = true;
    for (const PlanFile& file : part.files)
        job.files.push_back(
            {file.directory, file.range, false, disk_index(job.disks, disk_of(file.directory)), file.replaces});
    return job;
}

// The index counts from 0 and the files already complete come first: with 2 complete and 3 in the
// job, index 0 is file 3 of 5.
JobPosition job_position(const Job& job, size_t index) {
    return {job.already_complete + index + 1, job.already_complete + job.files.size()};
}

JobServices system_job_services() {
    JobServices services;
    services.run_file = run_job_file;
    services.open_shared_hashing = [](const HasherTask& settings, unsigned files, RunObserver& observer) {
        return open_shared_hashing(settings, files, observer);
    };
    services.sector_size = get_sector_size;
    return services;
}

job_event::Ended run_job(const Job& job, const JobServices& services, JobObserver& observer) {
    // Done before Started is sent, so a record that cannot be written reaches the caller as an
    // exception and the observer sees no events.
    if (job.kind == JobKind::Series) begin_series(job.settings.path, job.series);
    // A single disk needs neither a thread nor shared hashing: it runs right here with a null
    // pointer in its place.
    const bool at_once = job.disks.size() > 1;
    observer.on(job_event::Started{job.already_complete + job.files.size(), job.disks.size(), at_once});
    const std::vector<DiskEnd> ends =
        at_once ? run_disks_at_once(job, services, observer)
                : std::vector{run_disk_reporting_failure(job, 0, services, observer, nullptr)};
    job_event::Ended end = combine(job, ends);
    // A series that stopped or failed does not reach finish_series, which keeps its record for the
    // next run.
    if (job.kind == JobKind::Series && end.outcome == RunOutcome::Completed) {
        try {
            finish_series(job.settings.path, job.series);
        } catch (const Error& error) {
            // The files are complete but the record could not be closed. A series has a single
            // disk, so the error is reported for disk 0 and the job fails.
            observer.on(job_event::DiskFailed{0, error});
            end.outcome = RunOutcome::Failed;
        }
    }
    observer.on(end);
    return end;
}

std::string job_tally(const job_event::Ended& end) {
    // Cannot go below zero for an Ended from combine: done is already_complete plus hashed_now,
    // and the resumed files are among those hashed. Done 3, resumed 1 and already complete 1 leave
    // 1 new.
    const uint64_t made = end.done - end.resumed - end.already_complete;
    std::string text = std::to_string(end.done) + " of " + std::to_string(end.files) + " file(s) done (" +
                       std::to_string(end.resumed) + " resumed, " + std::to_string(made) + " new";
    if (end.already_complete > 0) text += ", " + std::to_string(end.already_complete) + " already complete";
    return text + ")";
}

uint8_t cpu_thread_count(std::optional<uint8_t> cpu, bool gpus_given, unsigned processors) {
    constexpr unsigned max_threads = std::numeric_limits<uint8_t>::max();
    if (gpus_given && !cpu) return 0;
    // An explicit 0 means the same as no value here, even with GPUs given: one thread per
    // processor, up to 255.
    if (cpu.value_or(0) == 0) return static_cast<uint8_t>(std::min(processors, max_threads));
    const uint64_t twice_processors = 2ULL * processors;
    // With 8 processors, a request for 20 gives 16 and a request for 12 stays 12. The cap at 255
    // keeps the narrowing cast from wrapping.
    return static_cast<uint8_t>(std::min<uint64_t>({*cpu, twice_processors, max_threads}));
}

int exit_status(RunOutcome outcome, int stop_signal) {
    if (outcome == RunOutcome::Completed) return 0;
    // Follows the shell's convention for a process ended by a signal: SIGINT, number 2, gives 130.
    if (outcome == RunOutcome::Stopped && stop_signal > 0) return 128 + stop_signal;
    return 1;
}

int exit_status(const Error& error) { return error.kind == ErrorKind::Usage ? 2 : 1; }

}  // namespace kest
