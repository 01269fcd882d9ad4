// Small POSIX file helpers: an owned descriptor and whole positional writes.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace kest {

// errno as an error code.
std::error_code last_error();

// Writes all of [data, data + len) at `pos`, retrying short writes.
std::error_code pwrite_all(int fd, const uint8_t* data, size_t len, uint64_t pos);

// Writes the `count` pieces, one after another in the file from `pos`, with
// one pwritev call (more only after a short write); `pieces` is used up.
// Adds each call made to `calls`. At most IOV_MAX pieces.
std::error_code pwritev_all(int fd, struct iovec* pieces, size_t count, uint64_t pos, uint64_t& calls);

// Closes the descriptor it owns when it goes out of scope.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) close(fd);
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace kest
