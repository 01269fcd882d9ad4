// Disk and system helpers around a hash file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

// Physical sector size of the disk holding `path`: `path` itself when it is
// an existing directory, else its parent directory. Found with stat / df /
// lsblk / blockdev (run without a shell). Throws FatalError on the conditions
// that stop the program.
uint64_t get_sector_size(const std::string& path);
uint64_t get_sector_size_fallback(const std::string& device);

// Largest multiple of (sector size / 64) not above n; n itself without direct I/O.
uint64_t calculate_rounded_nonces(uint64_t n, bool direct_io, const std::string& directory);
// The same rounding for a known sector size. Throws FatalError below 64 bytes.
uint64_t round_nonces_to_sector(uint64_t n, uint64_t sector_size);

// Reserves `size` bytes for a new hash file. Throws FatalError on failure.
// The two failures that print their own error block throw it with an empty
// message, so that the caller only sets the exit status.
void preallocate(const std::string& file, uint64_t size, bool direct_io);
void preallocate_normal(const std::string& file, uint64_t size);

// Lowers the calling thread's scheduling priority to the minimum. Throws FatalError.
void set_low_prio();

// An unsigned 64-bit decimal: optional leading '+', digits only, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// Memory limit text ("0B", "10GiB", "10 gb", ...) to bytes; nullopt when unparsable.
std::optional<uint64_t> parse_memory_limit(std::string_view text);

struct MemoryInfo {
    uint64_t total_kib;
    uint64_t available_kib;
};
std::optional<MemoryInfo> read_memory_info();

// Bytes available to unprivileged users on the file system of `directory`.
std::optional<uint64_t> free_disk_space(const std::string& directory);

// Processor brand string (or vendor string), trimmed.
std::string cpu_name();

// Logical processors of the machine; 0 when unknown.
unsigned logical_processor_count();

// Processors this process may run on (its affinity mask), in ascending order.
std::vector<int> allowed_cores();

// Reading what the sector-size tools print. Pure, so that fixed texts can
// check them; each throws FatalError("not utf8") where the tool's output
// must be valid UTF-8.

// `stat -f %Sd DIR`: the device name, or nullopt when it names none ("" or "0").
// Invalid UTF-8 is replaced, not refused.
std::optional<std::string> device_from_stat_output(std::string_view output);

// `df DIR`: first field of the second line, or nullopt when there is none.
std::optional<std::string> device_from_df_output(std::string_view output);

// `lsblk ... PHY-SEC` or `blockdev --getpbsz`, trimmed.
struct SectorSizeOutput {
    std::string text;              // the trimmed output; empty when the tool printed nothing
    std::optional<uint64_t> bytes; // set when `text` is an unsigned decimal
};
SectorSizeOutput read_sector_size_output(std::string_view output);

// Text helpers shared by the parsers above.
std::string_view trim_white_space(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Each invalid sequence becomes U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace kest
