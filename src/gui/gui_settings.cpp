/*
 * Turns the window's inputs into JSON text and back, and keeps that text in one file. Saving runs
 * from save_inputs through to_json to write_atomically; loading runs from load_inputs through
 * from_json, which lays the file's values over the caller's defaults. The two conversions share
 * their key names, so a key renamed in one must be renamed in the other. Failures come back to the
 * caller as text.
 */
#include "gui/gui_settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "system/error_text.h"

namespace kest {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json to_json(const SavedInputs& in) {
    return json{{"account_id", in.numeric_id},
                {"nonces_per_file", in.nonces},
                {"start_nonce", in.start_nonce},
                {"number_of_files", in.file_count},
                {"output_directory", in.output_dir},
                {"staging_directory", in.stage},
                {"plan_file", in.plan_file},
                {"cpu_cores", in.cpu_cores},
                {"gpu", {{"device", in.gpu_id ? json(*in.gpu_id) : json(nullptr)}, {"cores", in.gpu_cores}}},
                {"auto_hashing", in.auto_hashing},
                {"allow_overlap", in.allow_overlap},
                {"benchmark", in.benchmark},
                {"low_priority", in.low_priority},
                {"disable_direct_io", in.disable_direct_io},
                {"zero_copy", in.zero_copy}};
}

// Throws json's own errors on a value of the wrong type: the caller ignores the whole file.
SavedInputs from_json(const json& document, SavedInputs in) {
    // Tested first so that a document such as [] gives this plain message; value() would throw on
    // it too, in the library's own words.
    if (!document.is_object()) throw std::runtime_error("it is not a JSON object");
    // value() falls back only when the key is absent. A key with a value of another type throws,
    // so "cpu_cores": 4 in place of "4" rejects the whole file.
    in.numeric_id = document.value("account_id", in.numeric_id);
    in.nonces = document.value("nonces_per_file", in.nonces);
    in.start_nonce = document.value("start_nonce", in.start_nonce);
    in.file_count = document.value("number_of_files", in.file_count);
    in.output_dir = document.value("output_directory", in.output_dir);
    in.stage = document.value("staging_directory", in.stage);
    in.plan_file = document.value("plan_file", in.plan_file);
    in.cpu_cores = document.value("cpu_cores", in.cpu_cores);
    if (document.contains("gpu")) {
        const json& gpu = document.at("gpu");
        if (!gpu.is_object()) throw std::runtime_error("\"gpu\" is not a JSON object");
        // A null or absent device leaves gpu_id as the defaults have it. An empty string is a
        // value and is taken over, so the choice of No GPU survives a save and a load.
        if (gpu.contains("device") && !gpu.at("device").is_null()) in.gpu_id = gpu.at("device").get<std::string>();
        in.gpu_cores = gpu.value("cores", in.gpu_cores);
    }
    in.auto_hashing = document.value("auto_hashing", in.auto_hashing);
    in.allow_overlap = document.value("allow_overlap", in.allow_overlap);
    in.benchmark = document.value("benchmark", in.benchmark);
    in.low_priority = document.value("low_priority", in.low_priority);
    in.disable_direct_io = document.value("disable_direct_io", in.disable_direct_io);
    in.zero_copy = document.value("zero_copy", in.zero_copy);
    return in;
}

std::string errno_text() { return system_error_text(errno); }

// Writes `text` to a new temporary file beside `file` and renames it into place.
std::optional<std::string> write_atomically(const fs::path& file, const std::string& text) {
    // The temporary file shares the target's directory because rename works only within one file
    // system. mkstemp fills in the six X's in place, so `temporary` then holds the real name.
    std::string temporary = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return fmt::format("cannot create a file in {}: {}", file.parent_path().string(), errno_text());
    size_t done = 0;
    // One write may take only part of the text, so the loop goes on from `done`; after a failure
    // `done` stays short of the size.
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += size_t(wrote);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on a
    // file without its content.
    const bool written = done == text.size() && ::fsync(fd) == 0;
    // Taken before close, which may change errno.
    const std::string write_error = written ? "" : errno_text();
    ::close(fd);
    // A short or unsynced file is never renamed: the old settings stay as they were and the
    // temporary file is removed.
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string error = written ? errno_text() : write_error;
        ::unlink(temporary.c_str());
        return fmt::format("cannot write {}: {}", file.string(), error);
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> settings_file_path(const char* xdg_config_home, const char* home) {
    fs::path directory;
    // The null test must come first, since a path cannot be built from a null pointer.
    if (xdg_config_home && fs::path(xdg_config_home).is_absolute()) {
        directory = xdg_config_home;
    } else if (home && *home != '\0') {
        directory = fs::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return directory / "kest-hasher" / "settings.json";
}

LoadedInputs load_inputs(const fs::path& file, const SavedInputs& defaults) {
    std::error_code error;
    // With no file there is nothing to report: no inputs and an empty problem.
    if (!fs::exists(file, error)) return {};
    std::ifstream in(file, std::ios::binary);
    // On Linux a directory can be opened as a stream, hence the second test.
    if (!in.is_open() || !fs::is_regular_file(file, error)) {
        return {std::nullopt,
                fmt::format("The remembered inputs in {} cannot be read: they are ignored.", file.string())};
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        // Both the parser and from_json may throw, and the handler takes either. The values go
        // into a copy of the defaults, so a failure halfway leaves no mixture.
        return {from_json(json::parse(text.str()), defaults), ""};
    } catch (const std::exception& failure) {
        return {std::nullopt, fmt::format("The remembered inputs in {} are damaged ({}): they are ignored.",
                                          file.string(), failure.what())};
    }
}

std::optional<std::string> save_inputs(const fs::path& file, const SavedInputs& inputs) {
    std::error_code error;
    // A directory that already exists is no error here.
    fs::create_directories(file.parent_path(), error);
    if (error) return fmt::format("cannot create {}: {}", file.parent_path().string(), error.message());
    return write_atomically(file, to_json(inputs).dump(2) + "\n");
}

}  // namespace kest
