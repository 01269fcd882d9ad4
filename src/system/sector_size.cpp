// The physical sector size of the disk that holds the output, asked of the
// system's own tools.
#include <cstdio>
#include <filesystem>
#include <string>

#include "system/external_program.h"
#include "common/fatal_error.h"
#include "system/disk.h"
#include "system/text.h"

namespace kest {
namespace {

constexpr uint64_t default_sector_size = 4096;

std::string_view require_utf8(std::string_view output) {
    if (!is_valid_utf8(output)) throw FatalError("not utf8");
    return output;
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
    if (!df.started) throw FatalError("failed to execute 'df'");
    if (auto device = device_from_df_output(df.output)) return *device;
    throw FatalError("Could not determine device for path: " + path + " (parent: " + directory + ")");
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

uint64_t get_sector_size(const std::string& path) {
    const std::string directory = directory_to_examine(path);
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) {
        throw FatalError("Parent directory does not exist: \"" + directory + "\". Please create it first.");
    }
    if (!is_valid_utf8(directory)) {
        throw FatalError("Directory name is not valid UTF-8: \"" + replace_invalid_utf8(directory) + "\"");
    }

    const std::string device = device_of_directory(path, directory);
    const ProgramResult lsblk = run_program({"lsblk", device, "-o", "PHY-SEC", "-b", "-n"});
    if (!lsblk.started) return get_sector_size_fallback(device);
    const SectorSizeOutput sector_size = read_sector_size_output(lsblk.output);
    if (sector_size.text.empty()) return get_sector_size_fallback(device);
    if (sector_size.bytes) return *sector_size.bytes;
    // Several lines (one per partition) or other text: 4096 is a multiple of
    // every sector size in use, so direct I/O stays aligned.
    std::printf("Warning: Failed to parse sector size '%s', defaulting to %llu\n", sector_size.text.c_str(),
                static_cast<unsigned long long>(default_sector_size));
    std::fflush(stdout);
    return default_sector_size;
}

uint64_t get_sector_size_fallback(const std::string& device) {
    const ProgramResult blockdev = run_program({"blockdev", "--getpbsz", device});
    if (!blockdev.started) {
        std::printf("Warning: Could not determine sector size, defaulting to %llu\n",
                    static_cast<unsigned long long>(default_sector_size));
        std::fflush(stdout);
        return default_sector_size;
    }
    // Silent (no block device, or no privileges) or unparsable: the default, quietly.
    return read_sector_size_output(blockdev.output).bytes.value_or(default_sector_size);
}

}  // namespace kest
