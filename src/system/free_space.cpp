/*
 * Multiplies the blocks open to unprivileged users by f_frsize, the unit in which statvfs counts
 * them.
 */
#include <sys/statvfs.h>

#include "system/disk.h"

namespace kest {

std::optional<uint64_t> free_disk_space(const std::string& directory) {
    struct statvfs stats {};
    if (statvfs(directory.c_str(), &stats) != 0) return std::nullopt;
    return static_cast<uint64_t>(stats.f_bavail) * static_cast<uint64_t>(stats.f_frsize);
}

}  // namespace kest
