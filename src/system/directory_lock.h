// One run at a time decides what to make in a directory: runs that look at
// a directory's files and then make a new file there take this lock around
// both steps, so that two runs started together never both decide that the
// same nonces are free.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "system/file_io.h"

namespace kest {

// The hidden file in the directory whose lock is the directory's. It is made
// once and never removed (removing it would let two runs lock two different
// files of the same name); no hash file is ever named like it.
inline constexpr const char* DIRECTORY_LOCK_NAME = ".kest-hasher.lock";

// Held until destroyed; the system drops it when the process ends, however it
// ends, so that a killed run never blocks the next.
struct DirectoryLock {
    FileDescriptor fd;
};

struct DirectoryLockWait {
    std::function<bool()> stop_requested;  // true: give up waiting
    std::function<void()> waiting;         // called once if another run holds the lock for a while
};

// Takes `directory`'s lock, waiting while another run holds it; empty when
// stop_requested() turned true first. Throws Error (Disk) when the lock file
// cannot be made or locked (for example a symbolic link under its name).
std::optional<DirectoryLock> lock_directory(const std::string& directory, const DirectoryLockWait& wait);

}  // namespace kest
