// Running a command-line tool directly (no shell) and capturing what it prints.
#pragma once

#include <string>
#include <vector>

namespace kest {

struct ProgramResult {
    bool started;        // false when the program could not be executed at all
    int exit_status;     // the exit code; -1 when it ended by a signal or never started
    std::string output;  // everything written to standard output
};

// Runs argv[0] (looked up in PATH) with the arguments argv[1..]; standard
// input is empty and standard error is discarded.
ProgramResult run_program(const std::vector<std::string>& argv);

}  // namespace kest
