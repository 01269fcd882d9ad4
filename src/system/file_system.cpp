/*
 * Identifies a directory's file system by comparing the device numbers that stat reports, first up
 * the path and then among the disks listed by UUID.
 */
#include "system/file_system.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <system_error>

namespace kest {

namespace {

namespace fs = std::filesystem;

// The topmost directory above `path` on the same device.
std::string mount_point_of(fs::path path, dev_t device) {
    // Climbs while the parent has the same device number: /data/a/b gives /data when / is on
    // another device. The root has no relative path, which ends the loop.
    while (path.has_relative_path()) {
        struct stat info {};
        const fs::path parent = path.parent_path();
        if (::stat(parent.c_str(), &info) != 0 || info.st_dev != device) break;
        path = parent;
    }
    return path.string();
}

// The name under /dev/disk/by-uuid whose block device is `device`.
std::string uuid_of(dev_t device) {
    std::error_code error;
    fs::directory_iterator entry("/dev/disk/by-uuid", error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        struct stat info {};
        // stat follows the links to the device nodes, whose own number is st_rdev; st_dev would be
        // the file system holding the node.
        if (::stat(entry->path().c_str(), &info) == 0 && S_ISBLK(info.st_mode) && info.st_rdev == device)
            return entry->path().filename().string();
    }
    return "";
}

}  // namespace

std::optional<FileSystemId> file_system_of(const std::string& directory) {
    std::error_code error;
    // Links and ".." must be resolved first, because parent_path() works on the text alone.
    const fs::path path = fs::canonical(directory, error);
    struct stat info {};
    if (error || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileSystemId{mount_point_of(path, info.st_dev), uuid_of(info.st_dev)};
}

}  // namespace kest
