// One hashing run: from a task to a finished hash file.
#pragma once

#include "pipeline/task.h"

namespace kest {

// How a run ended, so that a front end can choose its exit status.
enum class RunOutcome { Completed, Stopped, Failed };

struct Hasher {
    // Blocks until the file is finished, the run was stopped or a check failed.
    static RunOutcome run(HasherTask task);
};

}  // namespace kest
