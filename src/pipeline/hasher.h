// One hashing run: from a request to a finished (or stopped, resumable) hash
// file, reported as typed events.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pipeline/run_events.h"
#include "pipeline/run_hooks.h"
#include "pipeline/task.h"

namespace kest {

// How a run ended: the same as its last event (Completed, Stopped or Failed).
enum class RunOutcome { Completed, Stopped, Failed };

// Files of several disks hashed at once, each run on its own thread, share
// one hashing pool: the CPU threads and GPUs of `settings` (and its stop
// flag, which every run given the pool must carry) fill the buffers of
// whichever file's writer has returned one, so each disk is written at its
// own speed. Opened once for them: it describes the machine and the GPUs to
// `observer` and sets the GPUs up. Each run's buffers get a
// 1/`files_at_once` share of the memory. Throws Error.
struct SharedHashing;
std::shared_ptr<SharedHashing> open_shared_hashing(const HasherTask& settings, unsigned files_at_once,
                                                   RunObserver& observer, const RunHooks& hooks = {});

// Blocks until the file is finished, the run was stopped or it failed. Every
// failure, of the run's own checks or of a lower layer, arrives as a Failed
// event carrying the Error; nothing is printed. Without `shared` the run has
// a hashing pool of its own (and describes the machine and GPUs itself);
// with it, the pool's CPU threads and GPUs stand for the task's.
RunOutcome run_hashing(const HasherTask& task, RunObserver& observer, const RunHooks& hooks = {},
                       SharedHashing* shared = nullptr);

// run_hashing with the events delivered on the run's own threads, not
// queued: for a run inside another run that queues them (a staged run's slabs).
RunOutcome run_hashing_unqueued(const HasherTask& task, RunObserver& observer, const RunHooks& hooks = {},
                                SharedHashing* shared = nullptr);

// Runs `run`; an Error or other exception it throws ends it as a Failed
// event on `observer` (an exception's text said as "Error: <text>").
RunOutcome run_reporting_failure(RunObserver& observer, const std::function<RunOutcome()>& run);

// The files that share the pool's hashing at once.
unsigned files_at_once(const SharedHashing& shared);

struct HeldHashFile;

// The file of a task, planned, made or resumed and held as run_hashing does
// before it hashes; a staged run fills it from slabs.
struct PreparedHashFile {
    std::shared_ptr<HeldHashFile> held;  // null: a stop came while another run held the directory
    std::string path;
    uint64_t nonces = 0;         // the file's count
    uint64_t resume = 0;         // nonce offset hashing starts from
    uint64_t record = 0;         // what the file's resume record holds
    uint64_t sector_nonces = 1;  // nonces per sector of the file's disk (1 without direct I/O)
    bool existed = false;
};

// Describes the file to `observer`. Throws Error as a run fails.
PreparedHashFile prepare_hash_file(HasherTask task, RunObserver& observer);

}  // namespace kest
