/*
 * Replaces the running process with the window program found in the same directory as the real
 * executable, or returns a text that says why that failed.
 */
#include "cli/window_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kest {

namespace {

constexpr const char* WINDOW_PROGRAM = "kest-hasher-gui";

}  // namespace

std::optional<std::string> exec_window_program() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "cannot find this program's own directory (/proc/self/exe: " + error.message() + ")";
    const std::string window = (self.parent_path() / WINDOW_PROGRAM).string();
    // Only a file that does not exist gets the advice to install; any other access failure goes on
    // to execv, whose error then gives the reason.
    if (::access(window.c_str(), F_OK) != 0 && errno == ENOENT) {
        return "the window is a program of its own, " + std::string(WINDOW_PROGRAM) + ", not installed next to " +
               self.string() + ": install the package " + WINDOW_PROGRAM + " (sudo apt install " + WINDOW_PROGRAM +
               "), or give a command (kest-hasher --help)";
    }
    char name[] = "kest-hasher-gui";  // execv's argv is not const
    char* const argv[] = {name, nullptr};
    ::execv(window.c_str(), argv);
    // Reached only when execv failed, as a successful call does not return.
    return "cannot start " + window + ": " + std::strerror(errno);
}

}  // namespace kest
