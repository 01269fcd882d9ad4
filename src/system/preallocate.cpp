// Reserving the space of a new hash file before any nonce is written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "fatal_error.h"
#include "disk.h"
#include "text.h"

namespace kest {
namespace {

constexpr uint64_t largest_file_length = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Sets the file's length to `size` rounded up to whole sectors; an errno
// value on failure.
int set_sector_aligned_length(int fd, uint64_t size, uint64_t sector_size) {
    const uint64_t remainder = size % sector_size;
    const uint64_t padding = remainder == 0 ? 0 : sector_size - remainder;
    if (padding > largest_file_length || size > largest_file_length - padding) return EFBIG;
    return ftruncate(fd, static_cast<off_t>(size + padding)) == 0 ? 0 : errno;
}

}  // namespace

void preallocate(const std::string& file, uint64_t size, bool direct_io) {
    if (!direct_io) {
        preallocate_normal(file, size);
        return;
    }
    const uint64_t sector_size = get_sector_size(is_valid_utf8(file) ? file : std::string("/"));
    if (sector_size == 0) throw FatalError("Sector size of the disk holding \"" + file + "\" is 0");

    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::fputs("\nWarning: DIRECT I/O is not available for your drive. Using normal I/O. "
                    "Preallocation will be slow.\n",
                    stderr);
        preallocate_normal(file, size);
        return;
    }
    // Only the length: the blocks come when the writer fills them.
    const int error = set_sector_aligned_length(fd, size, sector_size);
    close(fd);
    if (error != 0) {
        std::printf("\n\nError: couldn't allocate space for O_DIRECT file.  %s\n"
                    "Probable causes are:\n"
                    " * O_DIRECT requires aligned sizes\n"
                    " * Filesystem doesn't support O_DIRECT properly\n"
                    " * Try running without direct I/O flag\n\n",
                    std::strerror(error));
        std::fflush(stdout);
        throw FatalError("", 1);
    }
}

void preallocate_normal(const std::string& file, uint64_t size) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw FatalError("Cannot open \"" + file + "\" to reserve its space: " + std::strerror(errno));
    }
    // posix_fallocate refuses a length of 0; there is nothing to reserve then.
    int error = 0;
    if (size > largest_file_length) {
        error = EFBIG;
    } else if (size > 0) {
        error = posix_fallocate(fd, 0, static_cast<off_t>(size));
    }
    close(fd);
    if (error != 0) {
        std::fprintf(stderr,
                     "\n\nError: couldn't preallocate space for file.  %s\n"
                     "Probable causes are:\n"
                     " * fallocate() is only supported on ext4 filesystems.\n"
                     " * Insufficient space.\n\n",
                     std::strerror(error));
        throw FatalError("", 1);
    }
}

}  // namespace kest
