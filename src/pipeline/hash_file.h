// The hash file: its name, its resume record and the nonce count that direct
// I/O allows.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "task.h"

namespace kest {

constexpr uint32_t RESUME_END_MARKER = 0xFEAFFEAF;

// "{numeric_id}_{start_nonce}_{nonces}"
std::string hash_file_name(uint64_t numeric_id, uint64_t start_nonce, uint64_t nonces);
std::string hash_file_path(const HasherTask& task);

// The 8-byte record (value, end marker; both little-endian).
void encode_resume_record(uint8_t* out, uint32_t value);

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
uint64_t calculate_rounded_nonces(uint64_t n, bool direct_io, const std::string& directory);
// The same rounding for a known sector size. Throws FatalError below 64 bytes.
uint64_t round_nonces_to_sector(uint64_t n, uint64_t sector_size);

}  // namespace kest
