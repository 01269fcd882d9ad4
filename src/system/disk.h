// The disk under the output directory: sector size, free space, reserving a
// file's blocks, and reading what the sector-size tools print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kest {

// Physical sector size of the disk holding `path`: `path` itself when it is
// an existing directory, else its parent directory. Found with stat / df /
// lsblk / blockdev (run without a shell). Throws Error (Disk) on the
// conditions that stop the program. When a tool's answer cannot be used, the
// default of 4096 comes back and `warn` gets a "Warning: ..." line.
uint64_t get_sector_size(const std::string& path, const WarningSink& warn);
uint64_t get_sector_size_fallback(const std::string& device, const WarningSink& warn);

// Reserves `size` bytes for a new hash file. Throws Error (Disk) on failure.
// The two failures that print their own error block throw it with an empty
// text, so that the caller only sets the exit status. `warn` gets the
// warnings (no direct I/O, space not reserved).
void preallocate(const std::string& file, uint64_t size, bool direct_io, const WarningSink& warn);
void preallocate_normal(const std::string& file, uint64_t size);

// Reserves the blocks of an open file: `size` bytes without direct I/O,
// `size` rounded up to whole sectors with it. Where the file system cannot
// reserve space for direct I/O, only the length is set (LengthOnly). Failures
// print their error block and throw Error(Disk) with an empty text, like preallocate.
enum class SpaceReservation { Reserved, LengthOnly };
SpaceReservation reserve_file_space(int fd, uint64_t size, bool direct_io, uint64_t sector_size);
inline constexpr const char* SPACE_NOT_RESERVED_WARNING =
    "\nWarning: this file system cannot reserve the file's space in advance: only its length is set, "
    "and the disk may fill up before the file is complete.\n";
inline constexpr const char* DIRECT_IO_UNAVAILABLE_WARNING =
    "\nWarning: DIRECT I/O is not available for your drive. Using normal I/O. Preallocation will be slow.\n";

// Bytes available to unprivileged users on the file system of `directory`.
std::optional<uint64_t> free_disk_space(const std::string& directory);

// Reading what the sector-size tools print. Pure, so that fixed texts can
// check them; each throws Error (Disk) "not utf8" where the tool's output
// must be valid UTF-8 (get_sector_size says which tool and which disk).

// `stat -f %Sd DIR`: the device name, or nullopt when it names none ("" or "0").
// Invalid UTF-8 is replaced, not refused.
std::optional<std::string> device_from_stat_output(std::string_view output);

// `df DIR`: first field of the second line, or nullopt when there is none.
std::optional<std::string> device_from_df_output(std::string_view output);

// `lsblk ... PHY-SEC` or `blockdev --getpbsz`, trimmed.
struct SectorSizeOutput {
    std::string text;               // the trimmed output; empty when the tool printed nothing
    std::optional<uint64_t> bytes;  // set when `text` is an unsigned decimal
};
SectorSizeOutput read_sector_size_output(std::string_view output);

}  // namespace kest
