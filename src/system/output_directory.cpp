/*
 * Tests an output directory by making and removing a probe file in it, and words the advice for
 * one that is missing. The test goes from reaching the path, to its being a directory, to creating
 * a file, and returns the reason for the first step that fails.
 */
#include "system/output_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "system/error_text.h"

namespace kest {

std::optional<std::string> output_directory_problem(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) return "cannot reach " + path + ": " + error.message();
    if (!std::filesystem::is_directory(status)) return path + " is a file, not a directory";
    // The process id keeps the probes of runs working at the same time apart.
    const std::string probe =
        (std::filesystem::path(path) / (".kest-hasher-write-test-" + std::to_string(getpid()))).string();
    // O_EXCL refuses a name already there, so the unlink below removes only a file made by this
    // call.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return std::nullopt;  // a leftover probe: files can be made here
        return "cannot create files in " + path + ": " + system_error_text(errno);
    }
    close(fd);
    unlink(probe.c_str());
    return std::nullopt;
}

std::string missing_directory_text(const std::string& path) {
    std::filesystem::path directory(path);
    if (!directory.has_filename()) directory = directory.parent_path();  // "/data/x/" names /data/x
    // A bare name such as "x" has no parent in its text, so the current directory is taken.
    const std::filesystem::path parent =
        directory.has_parent_path() ? directory.parent_path() : std::filesystem::current_path();
    std::error_code error;
    const std::string start = "the directory " + path + " does not exist; ";
    if (std::filesystem::is_directory(parent, error)) {
        return start + "its parent " + parent.string() + " does: mkdir " + path + " makes it";
    }
    // No command is offered here, because mkdir cannot make a directory beneath something that is
    // not one.
    if (std::filesystem::exists(parent, error)) return start + "its parent " + parent.string() + " is not a directory";
    return start + "nor does its parent " + parent.string() + ": mkdir -p " + path + " makes both";
}

}  // namespace kest
