// Small text files (a series' record, a plan) that are either wholly there or
// not at all: written under a temporary name, flushed, renamed into place and
// the directory flushed, so that a crash never leaves half a file.
#pragma once

#include <string>

namespace kest {

// Writes `text` to `path` atomically, replacing a file of that name. Throws
// Error (Disk) naming the path and the system's reason.
void write_file_atomically(const std::string& path, const std::string& text);

// The whole file as text. Throws Error (Input) naming the path when it cannot be read.
std::string read_text_file(const std::string& path);

}  // namespace kest
