// The record a series keeps in its directory while it runs: which files it
// makes (start, count), so that the same command run again finishes exactly
// those files instead of starting more after them. Written before the
// series' first new file, removed when its last file is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hashfile/account_files.h"

namespace kest {

struct SeriesRecord {
    uint64_t numeric_id = 0;
    uint64_t nonces = 0;            // per file as the command asked for it (before sector rounding)
    std::vector<NonceRange> files;  // the series' files, in hashing order
    bool operator==(const SeriesRecord&) const = default;
};

// ".kest-hasher-series-ID.json": hidden, and never the name of a hash file.
std::string series_record_name(uint64_t numeric_id);

// The JSON text ({"version": 1, "account", "nonces", "files": [{"start", "count"}]}).
std::string encode_series_record(const SeriesRecord& record);
// Throws Error (Input) naming `source` when the text is not such a record.
SeriesRecord decode_series_record(const std::string& text, const std::string& source);

// The record of `numeric_id`'s series in `directory`; empty when there is
// none. Throws Error (Input) when it exists but cannot be read or parsed.
std::optional<SeriesRecord> read_series_record(const std::string& directory, uint64_t numeric_id);

// Writes the record (atomically, under the directory's lock) unless the same
// record is already there. Throws Error (Input) when another record of the
// account appeared meanwhile, Error (Disk) when it cannot be written.
void write_series_record(const std::string& directory, const SeriesRecord& record);

// Removes the record once the series is complete. Throws Error (Disk) when it cannot.
void remove_series_record(const std::string& directory, uint64_t numeric_id);

}  // namespace kest
