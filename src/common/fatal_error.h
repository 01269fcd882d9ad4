#pragma once

#include <stdexcept>
#include <string>

namespace kest {

// An error that ends the program: main prints it to standard error and exits
// with `exit_status`.
struct FatalError : std::runtime_error {
    explicit FatalError(const std::string& message, int status = 1)
        : std::runtime_error(message), exit_status(status) {}
    int exit_status;
};

}  // namespace kest
