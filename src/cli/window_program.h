// The window is a program of its own, kest-hasher-gui, in its own package, so
// that the command line installs without a desktop. Without a command,
// kest-hasher hands over to it.
#pragma once

#include <optional>
#include <string>

namespace kest {

// Replaces this process with the kest-hasher-gui installed next to this
// program's own executable (found through /proc/self/exe, never the PATH or
// the environment). Returns only on failure, with the text saying what to do.
std::optional<std::string> exec_window_program();

}  // namespace kest
