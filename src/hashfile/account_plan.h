// Which files a command makes for an account: a single file from a start
// nonce, or a series after the account's files. The rules live here once, so
// that the command line and the window decide alike; the planning itself reads
// nothing but the listing it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hashfile/account_files.h"
#include "hashfile/series_record.h"

namespace kest {

// How a front end names its own controls in the planner's notes and
// refusals, so that each says what to do in its own words. The defaults are
// the command line's options.
struct PlanWording {
    std::string start_nonce = "--sn";                    // where a single file starts
    std::string series = "--sna";                        // a series after the account's files
    std::string nonces = "--n";                          // the count per file
    std::string allow_overlap = "give --allow-overlap";  // how to make an overlapping file anyway
    std::string without_direct_io = "--ddio";            // how to write without direct I/O
    // Who asks for a series that does not match the one recorded, and how to finish the recorded one.
    std::string asker = "the command";
    std::string finish_recorded = "Run the recorded series' command to finish it";
};

struct PlanRequest {
    uint64_t numeric_id = 0;
    std::optional<uint64_t> start_nonce;  // a single file from here; empty: a series after the account's files
    uint64_t files = 1;                   // a series: how many files (>= 1)
    uint64_t nonces = 0;                  // per file as asked; 0 (single file): fill the disk
    uint64_t sector_size = 0;             // bytes; 0 without direct I/O (no rounding)
    uint64_t usable_bytes = 0;            // free space less the reserve: what filling the disk may take
    bool allow_overlap = false;
    bool benchmark = false;  // a benchmark writes no file: nothing resumed or refused
    PlanWording wording;
};

// What the directory holds for the account: every file by its name, and the
// incomplete files (sorted by start nonce) that a run would resume, and the
// record of a series that is not finished yet. The files this machine's
// ledger knows elsewhere are among `files`, named by their paths.
struct AccountListing {
    std::vector<AccountFile> files;
    std::vector<IncompleteFile> incomplete;
    std::optional<SeriesRecord> series;
};
// Throws Error (Input) when the directory holds a series record that cannot
// be read, or the ledger is damaged.
AccountListing read_account_listing(const std::string& directory, uint64_t numeric_id);

struct PlannedFile {
    NonceRange range;       // count 0: fill the disk, sized by the run itself
    bool resumed = false;   // an incomplete file of the account, continued under its own name and count
    uint64_t recorded = 0;  // resumed: nonces already in it
};

struct FilePlan {
    std::vector<PlannedFile> files;  // in the order they are hashed
    std::vector<std::string> notes;  // lines to show before hashing
    // A series: its record, kept in the directory until all its files are
    // complete (begin_series, finish_series); empty for a single file.
    std::optional<SeriesRecord> series;
    uint64_t already_complete = 0;  // files of a recorded series that need no more hashing
};

// Decides from the request and the listing alone. Throws Error (kind Input)
// when the request cannot be planned: a series of no files, a count below one
// sector, a series beyond the largest nonce number, a new file that
// overlaps another file of the account, or a series whose recorded files
// (listing.series) are not the ones the request asks for.
//
// A series with a record finishes exactly the recorded files: the complete
// ones are skipped, the incomplete ones resumed, the missing ones made.
FilePlan plan_account_files(const PlanRequest& request, const AccountListing& listing);

// Before a series hashes: keeps its record in `directory` (see series_record.h).
void begin_series(const std::string& directory, const std::optional<SeriesRecord>& series);
// After the last file of a series is complete: removes its record, so that
// the same command again starts a new series after these files.
void finish_series(const std::string& directory, const std::optional<SeriesRecord>& series);

// Another file of the account (not the one named for `wanted`) that holds
// some of `wanted`'s nonces, and those nonces; the first in `files`.
struct FileOverlap {
    AccountFile file;
    NonceRange nonces;
};
std::optional<FileOverlap> first_overlap(uint64_t numeric_id, NonceRange wanted, const std::vector<AccountFile>& files);

// The first of `wanted` found to overlap another file of `files` (as
// first_overlap), in n log n for many of each: a plan's files on one disk.
struct WantedOverlap {
    size_t wanted = 0;  // its index
    FileOverlap overlap;
};
std::optional<WantedOverlap> overlap_among(uint64_t numeric_id, const std::vector<NonceRange>& wanted,
                                           const std::vector<AccountFile>& files);

// A requested count rounded down to whole sectors (sector_size / 64 nonces
// each) so that direct I/O stays aligned; 0 stays 0 ("fill the disk"). Throws
// Error (Input) when a non-zero count would become 0, its advice in `wording`.
uint64_t round_requested_count(uint64_t nonces, uint64_t sector_size, const PlanWording& wording = {});

}  // namespace kest
