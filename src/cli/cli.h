// The command-line front end: options, their rules, and the runs they ask for.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "check/check_types.h"
#include "cli/plan_command.h"
#include "cli/status_command.h"
#include "common/error.h"
#include "common/version.h"
#include "pipeline/hasher.h"
#include "pipeline/job.h"  // cpu_thread_count

namespace kest {

// How a run's progress is shown: terminal bars, JSON lines on standard output
// (the human lines then go to standard error), or only the lines.
enum class ProgressMode { Bars, Json, None };

// The options as given; absent values stay empty.
struct CommandLine {
    bool gui = false;
    bool disable_direct_io = false;
    bool low_priority = false;
    bool benchmark = false;
    std::optional<uint64_t> numeric_id;
    std::optional<uint64_t> start_nonce;
    std::optional<uint64_t> start_nonce_auto;
    std::optional<uint64_t> nonces;
    std::optional<std::string> nonces_size;  // --n as typed, when given as a size
    std::optional<std::string> path;
    std::string memory = "0B";
    std::optional<uint8_t> cpu;
    std::vector<std::string> gpus;  // one text per --gpu, in command-line order
    bool ocl_devices = false;
    bool zero_copy = false;
    bool allow_overlap = false;
    bool verbose = false;  // the run's Detail lines too
    bool dry_run = false;  // print the files the command would make or resume; make nothing
    ProgressMode progress = ProgressMode::Bars;
    std::optional<CheckOptions> check;    // set: `check` was asked for instead of hashing
    std::optional<PlanOptions> plan;      // set: `plan` was asked for instead of hashing
    std::optional<StatusOptions> status;  // set: `status` was asked for instead of hashing
    PartChoice part;                      // hashing (or `check`) one part of a plan: --plan, --part, --part-index
    std::optional<StageRequest> stage;    // --stage DIR[:SIZE]
};

// The program ends at once with this status: help, version or a usage error.
struct ParserExit {
    int status;
};

// Parses args (args[0] is the program's name). Help and version texts go to
// `out`, usage errors to `err` (status 2).
std::variant<CommandLine, ParserExit> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                         std::ostream& err);

// Rounds a requested --n down to whole sectors (sector_size / 64 nonces each)
// so that direct I/O stays aligned. Throws Error when a non-zero request
// would become 0, or when the sector size is below one scoop.
uint64_t round_requested_nonces(uint64_t nonces, uint64_t sector_size);

// First nonce after the hash files of `numeric_id` named in `directory`
// ("{id}_{start}_{count}..."): the largest end no file covers, a range that
// wraps past 2^64 - 1 ending after all others; 0 when there is none or the
// directory cannot be listed.
uint64_t next_free_nonce(const std::string& directory, uint64_t numeric_id);

// What the command line drives, passed in so that tests can run it without
// a window, a GPU or a real hashing run.
struct CommandLineServices {
    std::function<std::optional<std::string>()> launch_gui;  // error text when the window cannot start
    std::function<void()> set_low_prio;
    std::function<void()> platform_info;  // empty in a build without OpenCL
    std::function<uint64_t(const std::string&, const WarningSink&)> sector_size;
    std::function<unsigned()> processor_count;  // processors this process may run on; 0 if unknown
    // One file's run; on the shared hashing of several disks when given one.
    // Empty: the job's own (run_job_file, which stages when the task asks).
    std::function<RunOutcome(const HasherTask&, RunObserver&, SharedHashing*)> run_hasher;
    // The hashing the files of several disks share (open_shared_hashing);
    // empty: each of their runs hashes on its own.
    std::function<std::shared_ptr<SharedHashing>(const HasherTask&, unsigned, RunObserver&)> open_shared_hashing;
    // Turns stop signals into the returned stop flag for the runs; empty: no stop control.
    std::function<StopFlag()> catch_stop_signals;
    std::function<int()> caught_stop_signal;  // the signal that set the flag, 0 if none
    PlanServices plan;                        // empty host_name: the system's (system_plan_services)
};

// The whole program after start-up; returns the exit status. Errors that end
// the program are thrown as Error; main turns them into the exit status.
int run_command_line(const std::vector<std::string>& args, const CommandLineServices& services, std::ostream& out,
                     std::ostream& err);

}  // namespace kest
