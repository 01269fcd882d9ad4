/*
 * Opens a file read-only and serves exact byte ranges from it, by direct I/O where possible.
 * Aligned requests go straight into the caller's memory; others are read as wider spans into a
 * bounce block and copied out. When a direct read is refused as invalid, the file is reopened for
 * buffered reads, and later calls stay buffered.
 */
#include "check/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kest {

namespace {

bool aligned(uint64_t value) { return value % DIRECT_IO_ALIGNMENT == 0; }

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& path, bool direct_io) : path_(path) {
    if (direct_io) {
        fd_.fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        direct_ = fd_.fd >= 0;
        // EINVAL is how O_DIRECT is refused; any other failure, such as a missing file, is final.
        if (!direct_ && errno != EINVAL) {
            error_ = last_error();
            return;
        }
    }
    if (!direct_) fd_.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_.fd < 0) {
        error_ = last_error();
        return;
    }
    struct stat info {};
    if (fstat(fd_.fd, &info) != 0) {
        error_ = last_error();
        return;
    }
    size_ = static_cast<uint64_t>(info.st_size);
}

std::error_code ReadOnlyFile::fall_back_to_buffered() {
    // Opened before the old descriptor is closed, so a failure leaves the object as it was.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    close(fd_.fd);
    fd_.fd = fd;
    direct_ = false;
    return {};
}

std::error_code ReadOnlyFile::read_exact(uint64_t offset, size_t length, uint8_t* dest) {
    size_t done = 0;
    while (done < length) {
        // pread may return fewer bytes than asked for, so each turn goes on from what is done.
        const ssize_t got = pread(fd_.fd, dest + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) return std::make_error_code(std::errc::result_out_of_range);  // past the end
        done += static_cast<size_t>(got);
    }
    // Counts completed reads only, and for bounced ones the whole span, not just the bytes asked
    // for.
    bytes_read_ += length;
    return {};
}

std::error_code ReadOnlyFile::read(uint64_t offset, size_t length, uint8_t* dest) {
    if (offset + length > size_) return std::make_error_code(std::errc::result_out_of_range);
    if (!direct_) return read_exact(offset, length, dest);
    if (aligned(offset) && aligned(length) && aligned(reinterpret_cast<uintptr_t>(dest))) {
        const auto error = read_exact(offset, length, dest);
        // Success returns here too; only a refused direct read goes on to the buffered retry.
        if (error != std::errc::invalid_argument) return error;
        if (auto reopen = fall_back_to_buffered()) return reopen;
        return read_exact(offset, length, dest);
    }
    // Through the bounce block, one aligned span at a time.
    constexpr size_t span = 4u << 20;
    if (!bounce_) bounce_ = PageAlignedByteBuffer::create(span);
    size_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t start = at - at % DIRECT_IO_ALIGNMENT;
        const uint64_t want_end = std::min<uint64_t>(offset + length, start + span);
        // Offset 5000 with length 100 reads 4096 to 8192 and copies 100 bytes from position 904 of
        // the block. Near the end of the file the span is cut at its size, or read_exact would
        // meet the end and fail.
        const uint64_t end =
            std::min(size_, (want_end + DIRECT_IO_ALIGNMENT - 1) / DIRECT_IO_ALIGNMENT * DIRECT_IO_ALIGNMENT);
        auto error = read_exact(start, end - start, bounce_.base());
        if (error == std::errc::invalid_argument) {
            if (auto reopen = fall_back_to_buffered()) return reopen;
            return read_exact(at, length - done, dest + done);
        }
        if (error) return error;
        const size_t piece = static_cast<size_t>(want_end - at);
        std::memcpy(dest + done, bounce_.base() + (at - start), piece);
        done += piece;
    }
    return {};
}

}  // namespace kest
