// Whether hash files can be made in a directory, with the real cause when not,
// before any later step blames the disk's direct I/O for it.
#pragma once

#include <optional>
#include <string>

namespace kest {

// Empty when `path` is a directory this process can create files in; else
// the reason, e.g. "/data/x is a file, not a directory" or
// "cannot create files in /data: Permission denied". Tries a real file (and
// removes it), so that read-only mounts and root's rights are judged right.
std::optional<std::string> output_directory_problem(const std::string& path);

// What to say of an output directory that does not exist: the path, whether
// its parent exists, and the command that makes it, e.g. "the directory
// /data/x does not exist; its parent /data does: mkdir /data/x makes it".
std::string missing_directory_text(const std::string& path);

}  // namespace kest
