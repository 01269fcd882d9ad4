// What a run reports while it works: typed events to one observer. The run
// knows nothing of terminals or windows; the command line turns the events
// into lines and bars, the window into its state. A fact a front end needs
// (which file, how far, why it ended) is a field of an event, never a part of
// a printed line.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/error.h"

namespace kest {

enum class LineLevel {
    Info,     // the run's account of itself: the machine, the memory plan, the file
    Warning,  // something the user should know that does not end the run
    Detail,   // for --verbose: the ring's plan, and the threads' own account of how they wound down after a stop or
              // failure
};

namespace run_event {

// A line of the run's account, without a line break; "" is a blank line.
struct Line {
    LineLevel level = LineLevel::Info;
    std::string text;
    bool waits = false;  // says the run waits (pre-allocating, another run's file): shown at once
};
// Hashing is about to start: the file is made or opened and held.
struct Started {
    std::string path;     // the hash file ("" in a benchmark, which writes none)
    uint64_t nonces = 0;  // the file's whole count
    uint64_t resume = 0;  // nonce offset hashing starts from (0 for a new file)
    bool benchmark = false;
};
// Progress: nonces more that are hashed; bytes more of nonce data that are written.
struct Hashed {
    uint64_t nonces = 0;
};
struct Written {
    uint64_t bytes = 0;
};
struct HashingSpeed {
    double nonces_per_minute = 0;
};
struct WritingSpeed {
    double mib_per_second = 0;
};
// Every nonce of the file is hashed / written.
struct HashingDone {};
struct WritingDone {};
// The run's three ends; exactly one of them is the last event of a run.
struct Completed {
    std::string path;     // "" in a benchmark
    uint64_t nonces = 0;  // hashed by this run
    uint64_t milliseconds = 0;
    bool already_complete = false;  // the file was complete before the run: nothing was hashed
    // What the writer asked of the disk: each request one pwritev of a scoop
    // row (0 in a benchmark). A spinning disk pays a seek per request.
    uint64_t write_requests = 0;
    uint64_t written_bytes = 0;
};
struct Stopped {
    std::string path;          // "" in a benchmark
    bool file_exists = false;  // false: stopped before the file was made
    uint64_t recorded = 0;     // nonces the file's resume record says are in it
    uint64_t nonces = 0;       // the file's whole count
};
struct Failed {
    Error error;
};

}  // namespace run_event

using RunEvent = std::variant<run_event::Line, run_event::Started, run_event::Hashed, run_event::Written,
                              run_event::HashingSpeed, run_event::WritingSpeed, run_event::HashingDone,
                              run_event::WritingDone, run_event::Completed, run_event::Stopped, run_event::Failed>;

// Receives a run's events, in order, on the run's delivering thread
// (event_queue.h): never on a thread that hashes or writes, so it may be slow.
// Runs of several disks at once deliver from their own threads, so an
// observer shared by them must be thread-safe.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void on(const RunEvent& event) = 0;
};

// "Generated 64 nonces in 0h00m03s, 5.31 MiB/s, 1275 nonces/m.": the summary
// of a completed run, the same in both front ends.
std::string completion_summary(uint64_t nonces, uint64_t milliseconds);

// "Writes: 8192 requests, 256.00 MiB, 32.00 KiB per request.": what the
// writer asked of the disk (--verbose shows it at the run's end).
std::string write_summary(uint64_t requests, uint64_t bytes);

// "Stopped: 128 of 1024 nonces are in DIR/7_0_1024; run the same command again
// to resume it." (or that the file was not made yet, or is complete).
std::string stop_summary(const run_event::Stopped& stopped);

// An observer that ignores everything.
class NoObserver : public RunObserver {
public:
    void on(const RunEvent&) override {}
};

}  // namespace kest
