// Runs the built program as a user would, with its output captured.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline_fixture.h"

extern char** environ;

namespace kest::testing {

struct ProcessResult {
    int status;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `program` with `args`; the environment is this process's.
inline ProcessResult run_program(const std::vector<std::string>& args,
                                 const std::string& program = KEST_HASHER_BINARY) {
    // Removed with both captured files when the function returns, after the return expression has
    // read them.
    TempDir capture;
    const std::string out_path = (capture.path() / "out").string();
    const std::string err_path = (capture.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files rather than pipes: the child cannot block on a full pipe while this process sits in
    // waitpid.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // argv points into these strings, so the vector must stay unchanged and alive until
    // posix_spawn has returned.
    std::vector<std::string> full = args;
    full.insert(full.begin(), program);
    std::vector<char*> argv;
    for (auto& arg : full) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // The error comes back as the return value, and `program` must be a path, since posix_spawn
    // does not search PATH.
    const int spawn_error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) throw std::runtime_error("cannot start " + program);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    // A child ended by a signal fails the test here, yet the function goes on and returns its
    // output; `status` has meaning only after a normal exit.
    EXPECT_TRUE(WIFEXITED(wait_status));
    return {WEXITSTATUS(wait_status), read_text(out_path), read_text(err_path)};
}

}  // namespace kest::testing
