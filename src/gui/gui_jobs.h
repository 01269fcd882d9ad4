// The threads of a window job: one run or a series of runs, the forwarding
// of each run's messages to the window, and what happens to the file of a
// stopped run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "hashfile/account_plan.h"
#include "pipeline/hasher.h"
#include "pipeline/job.h"
#include "gui/job_messages.h"
#include "pipeline/run_events.h"
#include "pipeline/task.h"

namespace kest {

inline constexpr size_t JOB_CHANNEL_CAPACITY = 5000;

// Shared by the window and the job's threads. The window sets `delete_partial`
// (or not) before `stop`, so a thread that sees the stop also sees the choice.
struct JobStop {
    StopFlag stop = make_stop_flag();
    std::shared_ptr<std::atomic<bool>> delete_partial = std::make_shared<std::atomic<bool>>(false);
};

// Everything a job needs, copied out of the window's inputs, with the files
// the account planner chose for them.
struct JobSettings {
    std::string directory;
    std::vector<GpuSelection> gpus;
    uint64_t numeric_id = 0;
    std::vector<PlannedFile> files;             // in hashing order: resumed files first, then new ones
    std::optional<SeriesRecord> series_record;  // a series' record, kept until its files are complete
    uint64_t already_complete = 0;              // files of a recorded series that need no hashing
    uint64_t sector_size = 0;                   // as read for the plan; 0 without direct I/O
    bool series = false;                        // auto-hashing: the files are counted as a series
    uint8_t cpu_threads = 0;
    bool direct_io = true;
    bool benchmark = false;
    bool zero_copy = false;
    bool allow_overlap = false;
    std::optional<StageRequest> stage;  // the runs hash into slabs on this staging disk
};

// The job's thread. Letting it go (for the next job, or as the window ends)
// asks its job to stop, keeping its file, and waits for its end: no job
// outlives the window that started it.
class JobThread {
public:
    JobThread() = default;
    JobThread(std::thread thread, StopFlag stop) : thread_(std::move(thread)), stop_(std::move(stop)) {}
    JobThread(JobThread&& other) noexcept = default;
    JobThread& operator=(JobThread&& other) noexcept;
    ~JobThread() { join(); }
    void join();

private:
    std::thread thread_;
    StopFlag stop_;
};

using RunHasher = std::function<RunOutcome(const HasherTask&, RunObserver&)>;

// A job's runs through `run_hasher`, each file on hashing of its own (no shared pool).
JobServices job_services_of(RunHasher run_hasher);

// The job thread's body: a single run or a series, as `settings.series` says,
// on the job runner; its end line settles the file of a stopped run.
void run_window_job(const Sender<ProgressUpdate>& job, JobSettings settings, const JobStop& stop, RunHasher run_hasher);

// A plan's part, chosen, checked and entered in the ledger on the window's
// thread: its job (the window's stop flag in its settings) runs the disks at
// once with `services`, as the command line's does.
void run_window_part(const Sender<ProgressUpdate>& to, const Job& job, const std::string& part_name,
                     const JobStop& stop, const JobServices& services);

// Which file of a series (or of a part's disk) a forwarder serves: its
// progress is scaled into [index / count, (index + 1) / count].
struct FileSlot {
    uint64_t index = 0;
    uint64_t count = 1;
    std::optional<size_t> disk;  // a part's disk: progress goes to the disk's bar, lines name the disk
};

// One run's events in the window's terms: lines for its log, progress scaled
// to the file's slot in the job, the file the run writes, and its error.
class FileProgress : public RunObserver {
public:
    FileProgress(Sender<ProgressUpdate> job, FileSlot slot) : job_(std::move(job)), slot_(slot) {}
    void on(const RunEvent& event) override;
    // The file the run made or opened, once it has.
    std::optional<std::string> file() const;
    // The run's error, once it has failed.
    std::optional<std::string> error() const;
    // How much of its file the run left, once it has stopped (the writer's state).
    std::optional<run_event::Stopped> stopped() const;

private:
    void progress(bool writing, uint64_t bytes);
    float scaled(double fraction) const;
    void ended(const run_event::Completed& completed);
    void log_line(const std::string& text) const;

    Sender<ProgressUpdate> job_;
    FileSlot slot_;
    mutable std::mutex mutex_;
    std::optional<std::string> file_;
    std::optional<std::string> error_;
    std::optional<run_event::Stopped> stopped_;
    std::string file_name_;  // a part's disk bar names it
    uint64_t total_bytes_ = 0;
    uint64_t hashed_bytes_ = 0;
    uint64_t written_bytes_ = 0;
    uint64_t resume_ = 0;  // nonces in the file before the run
    int hashed_permille_ = -1;
    int written_permille_ = -1;
};

// The end of a job that the user stopped, after its file is settled.
struct SettledStop {
    JobEnd how = JobEnd::Stopped;  // Stopped: no file of the run is left; StoppedKept: one is
    std::string line;              // the job's end line, which says what became of the file
};

// STOP: only the file the stopped run was writing, and only while its run's
// end (`stopped`: none when the run said none) says it is incomplete, is deleted.
SettledStop delete_partial_file(const std::optional<run_event::Stopped>& stopped, bool benchmark);
// KEEP FILE: the file stays, and the line says how much of it is on disk.
SettledStop keep_partial_file(const std::optional<run_event::Stopped>& stopped, bool benchmark);

// "1,024": digits in groups of three, as the window shows counts.
std::string grouped(uint64_t value);

}  // namespace kest
