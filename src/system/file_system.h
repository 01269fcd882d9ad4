// Which file system a directory is on, as a disk is known across reboots:
// its mount point and, when the system names it, its UUID. An unmounted disk
// leaves its mount point on the file system below it, which tells them apart.
#pragma once

#include <optional>
#include <string>

namespace kest {

struct FileSystemId {
    std::string mount_point;
    std::string uuid;  // empty when the system gives none (tmpfs, overlay, a container without /dev/disk)
    bool operator==(const FileSystemId&) const = default;
};

// Empty when the directory cannot be read.
std::optional<FileSystemId> file_system_of(const std::string& directory);

}  // namespace kest
