// Small text files (a series' record, a plan) that are either wholly there or
// not at all: written under a temporary name, flushed, renamed into place and
// the directory flushed, so that a crash never leaves half a file.
#pragma once

#include <cstddef>
#include <string>

namespace kest {

// Writes `text` to `path` atomically, replacing a file of that name. Throws
// Error (Input) when something other than a regular file has the name (a
// device, a FIFO, a directory, a link: never replaced), and Error (Disk)
// naming the path and the system's reason.
void write_file_atomically(const std::string& path, const std::string& text);

// Such files are small: a plan of 100,000 files is about 10 MiB.
inline constexpr size_t TEXT_FILE_LIMIT = size_t(64) << 20;

// The whole file as text. Throws Error (Input) naming the path when it
// cannot be read, is a directory, or holds more than `limit` bytes (a
// device such as /dev/zero is read no further).
std::string read_text_file(const std::string& path, size_t limit = TEXT_FILE_LIMIT);

}  // namespace kest
