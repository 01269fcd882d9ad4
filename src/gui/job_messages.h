// What a job's threads tell the window: the run's events, already turned into
// the window's terms (fractions of the whole job, log lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace kest {

// The four ways a job ends, each with its own end line and state in the window.
enum class JobEnd {
    Completed,
    Stopped,      // by STOP: the job's partial file is gone (deleted, or never made)
    StoppedKept,  // by STOP or KEEP FILE: a file of the job stays (kept for a resume, or complete)
    Failed,       // a run failed; a series ends at its failed file
};

namespace progress {
struct Log {
    std::string text;
};
struct HashingProgress {
    float fraction;
};
struct WritingProgress {
    float fraction;
    uint64_t file_nonces_written = 0;  // the writer's state: nonces of the current file on disk, resumed ones included
};
struct HashingSpeed {
    double nonces_per_minute;
};
struct WritingSpeed {
    double mib_per_second;
};
// A run of the job has made or opened its file.
struct FileStarted {
    std::string path;     // "" in a benchmark
    uint64_t nonces = 0;  // the file's whole count
    uint64_t resume = 0;  // nonces in it before the run
};
// A plan part's disk: the file its run writes and how far the disk's files are.
struct DiskProgress {
    size_t disk = 0;
    std::string file;  // the file's name
    float hashed = 0;  // fractions of all the disk's files
    float written = 0;
};
// A run failed: the Error window shows it (the job's end follows).
struct Error {
    std::string text;
};
// The job's last message: how it ended and the one log line that says so.
struct Ended {
    JobEnd how = JobEnd::Completed;
    std::string line;
};
}  // namespace progress

using ProgressUpdate = std::variant<progress::Log, progress::HashingProgress, progress::WritingProgress,
                                    progress::HashingSpeed, progress::WritingSpeed, progress::FileStarted,
                                    progress::DiskProgress, progress::Error, progress::Ended>;

}  // namespace kest
