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

// Reserves `size` bytes for a new hash file. Throws FatalError on failure.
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

}  // namespace kest
