// A hash file opened for reading, with direct I/O where the file system
// allows it, so that a check reads the disk and not the page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "system/buffer.h"
#include "system/file_io.h"

namespace kest {

// Direct I/O needs reads aligned in memory, length and file position; this
// unit covers logical blocks of 512 and 4096 bytes.
constexpr uint64_t DIRECT_IO_ALIGNMENT = 4096;

class ReadOnlyFile {
public:
    // Opens `path`; with `direct_io`, O_DIRECT is tried first and plain reads
    // taken when the file system refuses it. Check `error()` afterwards.
    ReadOnlyFile(const std::string& path, bool direct_io);

    std::error_code error() const { return error_; }
    bool direct() const { return direct_; }
    uint64_t size() const { return size_; }
    uint64_t bytes_read() const { return bytes_read_; }

    // Reads exactly [offset, offset + length) into `dest`. Unaligned pieces
    // go through an aligned bounce block under direct I/O. A read past the
    // end is an error.
    std::error_code read(uint64_t offset, size_t length, uint8_t* dest);

private:
    std::error_code read_exact(uint64_t offset, size_t length, uint8_t* dest);
    std::error_code fall_back_to_buffered();

    std::string path_;
    FileDescriptor fd_;
    bool direct_ = false;
    uint64_t size_ = 0;
    uint64_t bytes_read_ = 0;
    std::error_code error_;
    PageAlignedByteBuffer bounce_;
};

}  // namespace kest
