// The hash file: its name, its resume record and the nonce count that direct
// I/O allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace kest {

constexpr uint32_t RESUME_END_MARKER = 0xFEAFFEAF;
// Free space a run leaves on the disk; a run of --n 0 fills the rest.
constexpr uint64_t DISK_RESERVE = 2097152;

// The free space of the file system of `directory` less DISK_RESERVE: what a
// run that fills the disk may take; 0 when it cannot be read.
uint64_t usable_disk_space(const std::string& directory);

// "{numeric_id}_{start_nonce}_{nonces}"
std::string hash_file_name(uint64_t numeric_id, uint64_t start_nonce, uint64_t nonces);
// The name's path in `directory`.
std::string hash_file_path(const std::string& directory, uint64_t numeric_id, uint64_t start_nonce, uint64_t nonces);

struct HashFileParts {
    uint64_t numeric_id = 0;
    uint64_t start_nonce = 0;
    uint64_t nonces = 0;
    bool operator==(const HashFileParts&) const = default;
};
// The three numbers at the front of a name ("7_0_64", also "7_0_64_old");
// nullopt when there are not three unsigned decimals. hash_file_name of the
// result equals `name` only for a name of exactly the form a run gives.
std::optional<HashFileParts> hash_file_name_parts(std::string_view name);

// N × 262144 bytes, or 0 when that does not fit in 64 bits.
uint64_t hash_file_bytes(uint64_t nonces);

// The 8-byte record (value, end marker; both little-endian).
void encode_resume_record(uint8_t* out, uint32_t value);
// Its value; nullopt without the end marker.
std::optional<uint32_t> decode_resume_record(const uint8_t* record);

// Overwrites the file's last 8 bytes with the record. Empty on success.
std::error_code write_resume_info(const std::string& path, uint32_t value);

struct ResumeInfo {
    bool ok = false;
    uint32_t value = 0;
    std::string error;  // "End marker not found" or the system's error text
};
ResumeInfo read_resume_info(const std::string& path);
// The same through an open descriptor of a regular file.
ResumeInfo read_resume_record(int fd);

// Largest multiple of (sector size / 64) not above n; n itself without direct I/O.
// `warn` gets the sector-size lookup's warnings.
uint64_t calculate_rounded_nonces(uint64_t n, bool direct_io, const std::string& directory, const WarningSink& warn);
// The same rounding for a known sector size. Throws Error (Disk) below 64 bytes.
uint64_t round_nonces_to_sector(uint64_t n, uint64_t sector_size);
// A count a user asked for, rounded so; nullopt when a non-zero count would
// become 0, which would ask the run to fill the disk instead.
std::optional<uint64_t> round_requested_to_sector(uint64_t nonces, uint64_t sector_size);

}  // namespace kest
