/*
 * Keeps one JSON file per account in a series' directory, listing the files that series makes.
 * Writing and reading go through one encode and decode pair, which must agree on keys and version.
 * A write first reads what is there, under the directory's lock, and never replaces a record that
 * decodes. Decoding throws at the first field that does not fit, so a caller gets a whole record
 * or none.
 */
#include "hashfile/series_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "system/error_text.h"
#include "system/atomic_file.h"
#include "system/directory_lock.h"

namespace kest {

namespace {

constexpr int SERIES_RECORD_VERSION = 1;

std::string record_path(const std::string& directory, uint64_t numeric_id) {
    return (std::filesystem::path(directory) / series_record_name(numeric_id)).string();
}

// The parser gives only whole numbers without a minus sign the unsigned type: 4096 passes, while
// -1, 4096.0 and "4096" throw, as does a number past 64 bits, which is parsed as floating point.
uint64_t number_at(const nlohmann::json& object, const char* key, const std::string& source) {
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_number_unsigned()) {
        throw Error(ErrorKind::Input, "Error: " + source + " is not a series record: \"" + key +
                                          "\" is missing or not an unsigned number");
    }
    return object.at(key).get<uint64_t>();
}

}  // namespace

std::string series_record_name(uint64_t numeric_id) {
    return ".kest-hasher-series-" + std::to_string(numeric_id) + ".json";
}

std::string encode_series_record(const SeriesRecord& record) {
    // Made an array at once, so that a record without files is written as [] and not as null,
    // which decoding refuses.
    nlohmann::json files = nlohmann::json::array();
    for (const NonceRange& file : record.files) files.push_back({{"start", file.start}, {"count", file.count}});
    const nlohmann::json document = {{"version", SERIES_RECORD_VERSION},
                                     {"account", record.numeric_id},
                                     {"nonces", record.nonces},
                                     {"files", files}};
    return document.dump(2) + "\n";
}

SeriesRecord decode_series_record(const std::string& text, const std::string& source) {
    // With exceptions off, bad text gives a discarded value, so the error can name the source.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) throw Error(ErrorKind::Input, "Error: " + source + " is not valid JSON");
    // Checked before the other fields, so that another layout is reported by its version.
    if (number_at(document, "version", source) != SERIES_RECORD_VERSION) {
        throw Error(ErrorKind::Input, "Error: " + source + " has a series record version this program does not know");
    }
    SeriesRecord record;
    record.numeric_id = number_at(document, "account", source);
    record.nonces = number_at(document, "nonces", source);
    if (!document.contains("files") || !document.at("files").is_array()) {
        throw Error(ErrorKind::Input, "Error: " + source + " is not a series record: \"files\" is missing");
    }
    for (const nlohmann::json& file : document.at("files")) {
        record.files.push_back({number_at(file, "start", source), number_at(file, "count", source)});
    }
    return record;
}

std::optional<SeriesRecord> read_series_record(const std::string& directory, uint64_t numeric_id) {
    const std::string path = record_path(directory, numeric_id);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return decode_series_record(read_text_file(path), path);
}

void write_series_record(const std::string& directory, const SeriesRecord& record) {
    // Held until the return, so that no other holder of this lock writes between the check and the
    // write.
    const auto lock = lock_directory(directory, {[] { return false; }, [] {}});
    if (const auto existing = read_series_record(directory, record.numeric_id)) {
        // Equality includes the order of the files: the same ranges listed differently are another
        // series.
        if (*existing == record) return;
        throw Error(ErrorKind::Input, "Error: another series of ID " + std::to_string(record.numeric_id) +
                                          " was recorded in " + record_path(directory, record.numeric_id) +
                                          " meanwhile; run the command again to see which");
    }
    write_file_atomically(record_path(directory, record.numeric_id), encode_series_record(record));
}

void remove_series_record(const std::string& directory, uint64_t numeric_id) {
    const std::string path = record_path(directory, numeric_id);
    // A record already gone counts as removed, so a repeated call succeeds.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        // Read before the message is built, since allocating its strings may change errno.
        const std::string reason = system_error_text(errno);
        throw Error(ErrorKind::Disk, "Error: cannot remove the finished series' record " + path + ": " + reason,
                    reason);
    }
}

}  // namespace kest
