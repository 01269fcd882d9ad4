/*
 * Positional writes that go on until every byte is written or an error ends them, without using
 * the descriptor's own file offset. Both loops repeat a call interrupted by a signal and advance
 * by what each call wrote. A call that writes nothing counts as an I/O error, because repeating it
 * might never end.
 */
#include "system/file_io.h"

#include <cerrno>

namespace kest {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code pwrite_all(int fd, const uint8_t* data, size_t len, uint64_t pos) {
    while (len > 0) {
        const ssize_t w = pwrite(fd, data, len, static_cast<off_t>(pos));
        if (w < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (w == 0) return std::make_error_code(std::errc::io_error);
        data += w;
        len -= static_cast<size_t>(w);
        pos += static_cast<uint64_t>(w);
    }
    return {};
}

std::error_code pwritev_all(int fd, struct iovec* pieces, size_t count, uint64_t pos, uint64_t& calls) {
    while (count > 0) {
        ++calls;
        const ssize_t w = pwritev(fd, pieces, static_cast<int>(count), static_cast<off_t>(pos));
        if (w < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (w == 0) return std::make_error_code(std::errc::io_error);
        pos += static_cast<uint64_t>(w);
        // Past the pieces written whole, into the one cut short.
        size_t left = static_cast<size_t>(w);
        // For two pieces of 4096 bytes and w = 5000, the first is passed, left becomes 904, and
        // the second shrinks to its last 3192 bytes.
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return {};
}

}  // namespace kest
