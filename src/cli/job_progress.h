// A series' or a part's progress on a terminal, drawn below the lines: one
// overall line for the whole job, one bar for each file being written (one
// per busy disk), named by its directory and file, and the finished files
// folded into one line. Counted from the job's events, never from text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kest {

// The job's figures at one moment.
struct JobTotals {
    uint64_t files = 0;          // as users count them (a series' complete files too)
    uint64_t files_done = 0;     // complete, those complete before this run included
    uint64_t bytes_planned = 0;  // of every file
    uint64_t bytes_before = 0;   // on disk when the job started: not this run's work, nor in its rate
    uint64_t bytes_written = 0;  // by this run
    double seconds = 0;          // since the job started
};

// "Overall: 2 of 4 files done, 96.00 MiB of 192.00 MiB, 12.00 MiB/s, elapsed 8s, ETA 8s": bytes done
// count what was on disk before, the rate and the ETA only this run's writing; no ETA once nothing
// is left, "--" while nothing is written yet; none at all without `running` (a job that ended).
std::string render_overall_line(const JobTotals& totals, bool running = true);

// "3 files done: 7_0_64, 7_64_64, 7_128_64" within `width` columns: the oldest names give way to
// "…" first; empty without files.
std::string render_done_line(const std::vector<std::string>& names, size_t width);

// "/mnt/d1 7_0_64", the directory shortened from its front ("…/d1 7_0_64") to at most `columns`.
std::string file_bar_label(const std::string& directory, const std::string& name, size_t columns);

// One file of the job as it stands when the job starts.
struct JobProgressFile {
    std::string directory;
    std::string name;            // its hash file's name
    uint64_t bytes = 0;          // planned; 0: sized by its run
    uint64_t bytes_on_disk = 0;  // recorded when the job starts
    bool complete = false;
};

// Thread-safe: the disks' threads start and end files, the runs report
// their writing, and the display draws the rows, all at once.
class JobProgress {
public:
    // `files`: the job's files in its order (the indices of the calls below);
    // `earlier`: a series' files complete before, which the job does not run.
    JobProgress(std::vector<JobProgressFile> files, const std::vector<JobProgressFile>& earlier = {});
    // The file's run began with `bytes_left` to write.
    void file_started(size_t file, uint64_t bytes_left);
    void written(size_t file, uint64_t bytes);
    void file_ended(size_t file, bool completed);
    JobTotals totals() const;
    // The overall line, a bar for each file being written, the folded line.
    std::vector<std::string> rows(size_t width) const;
    // The overall line (no ETA) and the folded line (when files are done), to keep on the screen.
    std::vector<std::string> summary(size_t width) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Active {
        uint64_t total = 0;
        std::atomic<uint64_t> written{0};
        Clock::time_point started;
    };

    const Clock::time_point started_ = Clock::now();
    mutable std::mutex mutex_;
    std::vector<JobProgressFile> files_;
    std::map<size_t, Active> active_;
    std::vector<std::string> done_;  // names, in the order they were done
    uint64_t files_before_ = 0;      // `earlier`'s
    uint64_t bytes_planned_ = 0;
    uint64_t bytes_before_ = 0;
    std::atomic<uint64_t> bytes_written_{0};
};

}  // namespace kest
