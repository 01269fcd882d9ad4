// One hashing run: from a request to a finished (or stopped, resumable) hash
// file, reported as typed events.
#pragma once

#include "pipeline/run_events.h"
#include "pipeline/run_hooks.h"
#include "pipeline/task.h"

namespace kest {

// How a run ended: the same as its last event (Completed, Stopped or Failed).
enum class RunOutcome { Completed, Stopped, Failed };

// Blocks until the file is finished, the run was stopped or it failed. Every
// failure, of the run's own checks or of a lower layer, arrives as a Failed
// event carrying the Error; nothing is printed.
RunOutcome run_hashing(const HasherTask& task, RunObserver& observer, const RunHooks& hooks = {});

}  // namespace kest
