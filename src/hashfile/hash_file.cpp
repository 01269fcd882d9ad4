/*
 * Names hash files, keeps the 8-byte resume record at a file's end, and fits nonce counts to
 * sectors and free space. The name alone carries account, start and count, so it can be built or
 * parsed without opening the file. Writing and reading share one encoding and both find the record
 * from the file's current size, so a file that changes length afterwards loses its record to
 * readers.
 */
#include "hashfile/hash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "system/disk.h"
#include "system/file_io.h"
#include "common/error.h"
#include "system/error_text.h"
#include "core/poc_hashing.h"
#include "system/text.h"

namespace kest {

std::string hash_file_name(uint64_t numeric_id, uint64_t start_nonce, uint64_t nonces) {
    return std::to_string(numeric_id) + "_" + std::to_string(start_nonce) + "_" + std::to_string(nonces);
}

std::string hash_file_path(const std::string& directory, uint64_t numeric_id, uint64_t start_nonce, uint64_t nonces) {
    return (std::filesystem::path(directory) / hash_file_name(numeric_id, start_nonce, nonces)).string();
}

std::optional<HashFileParts> hash_file_name_parts(std::string_view name) {
    const auto pieces = split_text(name, '_');
    if (pieces.size() < 3) return std::nullopt;
    const auto id = parse_unsigned(pieces[0]);
    const auto start = parse_unsigned(pieces[1]);
    const auto nonces = parse_unsigned(pieces[2]);
    if (!id || !start || !nonces) return std::nullopt;
    return HashFileParts{*id, *start, *nonces};
}

uint64_t hash_file_bytes(uint64_t nonces) {
    // Tested by division because the product itself would wrap: at 262144 bytes a nonce, 2^46 - 1
    // nonces still fit and 2^46 do not. A count of 0 gives 0 too, so 0 alone does not prove an
    // overflow.
    if (nonces > std::numeric_limits<uint64_t>::max() / NONCE_SIZE) return 0;
    return nonces * NONCE_SIZE;
}

void encode_resume_record(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        // Shifts fix the byte order on any machine: 0x01020304 is stored as 04 03 02 01, then the
        // marker as AF FE AF FE.
        out[i] = uint8_t(value >> (8 * i));
        out[4 + i] = uint8_t(RESUME_END_MARKER >> (8 * i));
    }
}

std::optional<uint32_t> decode_resume_record(const uint8_t* record) {
    uint32_t value = 0;
    uint32_t marker = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | record[i];
        marker = marker << 8 | record[4 + i];
    }
    if (marker != RESUME_END_MARKER) return std::nullopt;
    return value;
}

std::error_code write_resume_info(const std::string& path, uint32_t value) {
    // Never creates the file, follows a link or waits on a FIFO.
    FileDescriptor file(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) return last_error();
    const off_t end = lseek(file.fd, 0, SEEK_END);
    if (end < 0) return last_error();
    // Without this, end - 8 would be negative and turn into a huge offset in the cast below.
    if (end < 8) return std::make_error_code(std::errc::invalid_argument);
    uint8_t record[8];
    encode_resume_record(record, value);
    if (auto ec = pwrite_all(file.fd, record, sizeof record, static_cast<uint64_t>(end - 8))) return ec;
    // The descriptor is taken out of its owner first, so it is not closed twice, and an error that
    // shows up only at close still reaches the caller.
    if (close(std::exchange(file.fd, -1)) != 0) return last_error();
    return {};
}

ResumeInfo read_resume_info(const std::string& path) {
    // O_NONBLOCK: a FIFO under the name must not hang the caller.
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        ResumeInfo info;
        info.error = system_error_text(errno);
        return info;
    }
    return read_resume_record(file.fd);
}

ResumeInfo read_resume_record(int fd) {
    ResumeInfo info;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        info.error = "not a regular file";
        return info;
    }
    const off_t end = st.st_size;
    if (end < 8) {
        info.error = "file is shorter than its resume record";
        return info;
    }
    uint8_t record[8];
    // pread leaves the descriptor's offset alone, so a caller can go on using its own position.
    const ssize_t got = pread(fd, record, sizeof record, end - 8);
    if (got != static_cast<ssize_t>(sizeof record)) {
        info.error = got < 0 ? system_error_text(errno) : "short read of the resume record";
        return info;
    }
    const auto value = decode_resume_record(record);
    if (!value) {
        info.error = "End marker not found";
        return info;
    }
    info.ok = true;
    info.value = *value;
    return info;
}

uint64_t round_nonces_to_sector(uint64_t n, uint64_t sector_size) {
    // A smaller sector would make the quotient below 0, and the remainder would then divide by
    // zero.
    if (sector_size < SCOOP_SIZE) {
        throw Error(ErrorKind::Disk, "Sector size of " + std::to_string(sector_size) +
                                         " bytes is too small to align nonces to (at least " +
                                         std::to_string(SCOOP_SIZE) + " bytes needed)");
    }
    // Every write puts one scoop of each nonce in a row, so a row is whole
    // sectors only when the nonce count is a multiple of this.
    const uint64_t nonces_per_sector = sector_size / SCOOP_SIZE;
    // With 4096-byte sectors a row needs multiples of 64 nonces: 100 becomes 64, and 63 becomes 0.
    return n - n % nonces_per_sector;
}

std::optional<uint64_t> round_requested_to_sector(uint64_t nonces, uint64_t sector_size) {
    const uint64_t rounded = round_nonces_to_sector(nonces, sector_size);
    if (nonces != 0 && rounded == 0) return std::nullopt;
    return rounded;
}

uint64_t calculate_rounded_nonces(uint64_t n, bool direct_io, const std::string& directory, const WarningSink& warn) {
    // The sector size is looked up only for direct I/O, so other runs get no warnings from it.
    if (!direct_io) return n;
    return round_nonces_to_sector(n, get_sector_size(directory, warn));
}

uint64_t usable_disk_space(const std::string& directory) {
    const auto free_space = free_disk_space(directory);
    // Compared before subtracting, since the unsigned difference would wrap on a nearly full disk.
    return free_space && *free_space > DISK_RESERVE ? *free_space - DISK_RESERVE : 0;
}

}  // namespace kest
