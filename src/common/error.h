// The one error type of the program. Every layer reports a failure as an
// `Error`: what kind of failure it is (which decides the exit status, in one
// place: the command line's main), the text a user reads, and the cause it
// came from (a system or OpenCL error text) when there is one. Callers decide
// by `kind`, never by searching the text.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace kest {

enum class ErrorKind {
    Usage,     // the command or the window's inputs ask for something impossible
    Input,     // an input is well-formed but does not fit (too many nonces, below a sector, overlap)
    Disk,      // the directory, free space or the disk's properties
    HashFile,  // the hash file: cannot be made, opened, read, or it changed under the run
    Memory,    // host memory cannot be had
    Gpu,       // OpenCL: devices, kernel build, batches
    System,    // the operating system refused something else (processors, priority, signals)
    Internal,  // a thread of the run failed unexpectedly
};

struct Error : std::runtime_error {
    Error(ErrorKind kind, const std::string& text, std::string cause = {})
        : std::runtime_error(text), kind(kind), cause(std::move(cause)) {}

    std::string text() const { return what(); }

    ErrorKind kind;
    std::string cause;  // the lower-level reason, e.g. "No space left on device"; may be empty
};

// Where a lower layer hands a warning it does not print itself: the run
// prints it and passes it on to the window. The text is printed as it is
// (it carries its own line breaks).
using WarningSink = std::function<void(const std::string&)>;

}  // namespace kest
