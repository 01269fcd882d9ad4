// The physical sector size of the disk that holds the output, asked of the
// system's own tools.
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "system/external_program.h"
#include "system/disk.h"
#include "system/text.h"

namespace kest {
namespace {

constexpr uint64_t default_sector_size = 4096;

std::string_view require_utf8(std::string_view output) {
    if (!is_valid_utf8(output)) throw Error(ErrorKind::Disk, "not utf8");
    return output;
}

// Reads what `tool` printed about the disk of `subject`; the parsers' bare
// "not utf8" becomes a line that says which tool and which disk.
template <typename Read>
auto read_tool_output(const char* tool, const std::string& subject, Read read) {
    try {
        return read();
    } catch (const Error& error) {
        throw Error(
            ErrorKind::Disk,
            "Cannot determine the sector size of " + subject + ": '" + tool + "' printed text that is not valid UTF-8",
            error.text());
    }
}

// A directory is examined as it is; anything else (the hash file to be
// created) through the directory that will hold it.
std::string directory_to_examine(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return path;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string device_of_directory(const std::string& path, const std::string& directory) {
    const ProgramResult stat = run_program({"stat", "-f", "%Sd", directory});
    if (stat.started && stat.exit_status == 0) {
        if (auto device = device_from_stat_output(stat.output)) return *device;
    }
    const ProgramResult df = run_program({"df", directory});
    if (!df.started) throw Error(ErrorKind::Disk, "failed to execute 'df'");
    const auto device =
        read_tool_output("df", "\"" + directory + "\"", [&] { return device_from_df_output(df.output); });
    if (device) return *device;
    throw Error(ErrorKind::Disk, "Could not determine device for path: " + path + " (parent: " + directory + ")");
}

}  // namespace

std::optional<std::string> device_from_stat_output(std::string_view output) {
    const std::string text = replace_invalid_utf8(output);
    const std::string_view device = trim_white_space(text);
    if (device.empty() || device == "0") return std::nullopt;
    return std::string(device);
}

std::optional<std::string> device_from_df_output(std::string_view output) {
    std::string_view text = trim_white_space(require_utf8(output));
    const size_t first_line_end = text.find('\n');
    if (first_line_end == std::string_view::npos) return std::nullopt;
    std::string_view second_line = text.substr(first_line_end + 1);
    second_line = trim_white_space(second_line.substr(0, second_line.find('\n')));
    const std::string_view first_field = second_line.substr(0, second_line.find_first_of(" \t\v\f\r"));
    if (first_field.empty()) return std::nullopt;
    return std::string(first_field);
}

SectorSizeOutput read_sector_size_output(std::string_view output) {
    const std::string_view text = trim_white_space(require_utf8(output));
    return {std::string(text), parse_unsigned(text)};
}

uint64_t get_sector_size(const std::string& path, const WarningSink& warn) {
    const std::string directory = directory_to_examine(path);
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) {
        throw Error(ErrorKind::Disk, "Parent directory does not exist: \"" + directory + "\". Please create it first.");
    }
    if (!is_valid_utf8(directory)) {
        throw Error(ErrorKind::Disk, "Directory name is not valid UTF-8: \"" + replace_invalid_utf8(directory) + "\"");
    }

    const std::string device = device_of_directory(path, directory);
    const ProgramResult lsblk = run_program({"lsblk", device, "-o", "PHY-SEC", "-b", "-n"});
    if (!lsblk.started) return get_sector_size_fallback(device, warn);
    const SectorSizeOutput sector_size =
        read_tool_output("lsblk", device, [&] { return read_sector_size_output(lsblk.output); });
    if (sector_size.text.empty()) return get_sector_size_fallback(device, warn);
    if (sector_size.bytes) return *sector_size.bytes;
    // Several lines (one per partition) or other text: 4096 is a multiple of
    // every sector size in use, so direct I/O stays aligned.
    warn("Warning: Failed to parse sector size '" + sector_size.text + "', defaulting to " +
         std::to_string(default_sector_size) + "\n");
    return default_sector_size;
}

uint64_t get_sector_size_fallback(const std::string& device, const WarningSink& warn) {
    const ProgramResult blockdev = run_program({"blockdev", "--getpbsz", device});
    if (!blockdev.started) {
        warn("Warning: Could not determine sector size, defaulting to " + std::to_string(default_sector_size) + "\n");
        return default_sector_size;
    }
    // Silent (no block device, or no privileges) or unparsable: the default, quietly.
    const SectorSizeOutput read =
        read_tool_output("blockdev", device, [&] { return read_sector_size_output(blockdev.output); });
    return read.bytes.value_or(default_sector_size);
}

}  // namespace kest
