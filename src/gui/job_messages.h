// What a job's threads tell the window: the run's events, already turned into
// the window's terms (fractions of the whole job, log lines).
#pragma once

#include <string>
#include <variant>

namespace kest {

namespace progress {
struct Log {
    std::string text;
};
struct HashingProgress {
    float fraction;
};
struct WritingProgress {
    float fraction;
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
};
struct Error {
    std::string text;
};
// The job ended after the user's STOP.
struct Stopped {};
struct Completed {};
}  // namespace progress

using ProgressUpdate = std::variant<progress::Log, progress::HashingProgress, progress::WritingProgress,
                                    progress::HashingSpeed, progress::WritingSpeed, progress::FileStarted,
                                    progress::Error, progress::Stopped, progress::Completed>;

}  // namespace kest
