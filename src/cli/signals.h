// Ctrl-C and friends on the command line: the first SIGINT, SIGTERM or SIGHUP
// sets the run's stop flag, so that the run ends at its next check point with
// its data flushed and its resume record written; a second one ends the
// process at once (the file still resumes from its last record). A signal
// that was ignored when the program started (nohup) stays ignored.
#pragma once

#include "pipeline/task.h"

namespace kest {

// Installs the handlers (once per process) and returns the flag they set.
StopFlag catch_stop_signals();

// The signal that set the flag, 0 while none has arrived.
int caught_stop_signal();

// The exit status of a process stopped by `signal`: 128 + its number
// (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
inline int exit_status_for_signal(int signal) { return 128 + signal; }

}  // namespace kest
