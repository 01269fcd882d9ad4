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

}  // namespace kest
