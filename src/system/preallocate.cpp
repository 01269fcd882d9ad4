// Reserving the space of a new hash file before any nonce is written.
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "common/error.h"
#include "system/error_text.h"
#include "system/disk.h"
#include "system/file_io.h"
#include "system/text.h"

namespace kest {
namespace {

constexpr uint64_t largest_file_length = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// The length of a direct-I/O file could not be set. The text names the likely
// causes: the caller shows it (a terminal, the JSON stream, the window).
[[noreturn]] void fail_direct_length(int error) {
    throw Error(ErrorKind::Disk,
                std::string("Couldn't allocate space for the direct I/O file: ") + system_error_text(error) +
                    ". Direct I/O needs sizes in whole sectors and a file system that supports it; "
                    "try again without direct I/O (--ddio)",
                system_error_text(error));
}

[[noreturn]] void fail_reservation(int error) {
    throw Error(ErrorKind::Disk,
                std::string("Couldn't reserve space for the file: ") + system_error_text(error) +
                    ". The disk may be too full, or its file system may not support fallocate (ext4 does)",
                system_error_text(error));
}

}  // namespace

SpaceReservation reserve_file_space(int fd, uint64_t size, bool direct_io, uint64_t sector_size) {
    if (!direct_io) {
        // posix_fallocate refuses a length of 0; there is nothing to reserve then.
        int error = 0;
        if (size > largest_file_length) {
            error = EFBIG;
        } else if (size > 0) {
            error = posix_fallocate(fd, 0, static_cast<off_t>(size));
        }
        if (error != 0) fail_reservation(error);
        return SpaceReservation::Reserved;
    }
    if (sector_size == 0) throw Error(ErrorKind::Disk, "Sector size of the disk is 0");
    const uint64_t remainder = size % sector_size;
    const uint64_t padding = remainder == 0 ? 0 : sector_size - remainder;
    if (padding > largest_file_length || size > largest_file_length - padding) fail_direct_length(EFBIG);
    const off_t length = static_cast<off_t>(size + padding);
    // Real blocks, not only a length: later runs' free-space checks then see
    // this file's space as taken, and the writer never meets a full disk.
    // (fallocate, unlike posix_fallocate, never falls back to writing zeros.)
    if (length == 0 || fallocate(fd, 0, 0, length) == 0) {
        if (length == 0 && ftruncate(fd, 0) != 0) fail_direct_length(errno);
        return SpaceReservation::Reserved;
    }
    const int error = errno;
    if (error == EFBIG) fail_direct_length(error);
    if (error != EOPNOTSUPP && error != ENOSYS) fail_reservation(error);
    if (ftruncate(fd, length) != 0) fail_direct_length(errno);
    return SpaceReservation::LengthOnly;
}

void preallocate(const std::string& file, uint64_t size, bool direct_io, const WarningSink& warn) {
    if (!direct_io) {
        preallocate_normal(file, size);
        return;
    }
    const uint64_t sector_size = get_sector_size(is_valid_utf8(file) ? file : std::string("/"), warn);
    if (sector_size == 0) throw Error(ErrorKind::Disk, "Sector size of the disk holding \"" + file + "\" is 0");

    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0666);
    if (fd < 0) {
        warn(DIRECT_IO_UNAVAILABLE_WARNING);
        preallocate_normal(file, size);
        return;
    }
    FileDescriptor owned(fd);
    if (reserve_file_space(fd, size, true, sector_size) == SpaceReservation::LengthOnly) {
        warn(SPACE_NOT_RESERVED_WARNING);
    }
}

void preallocate_normal(const std::string& file, uint64_t size) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw Error(ErrorKind::Disk, "Cannot open \"" + file + "\" to reserve its space: " + system_error_text(errno),
                    system_error_text(errno));
    }
    FileDescriptor owned(fd);
    reserve_file_space(fd, size, false, 0);
}

}  // namespace kest
