/*
 * Decides which hash files a run makes or continues, given a request and a listing of what the
 * account already has. The listing is read first, and the planning then goes one of two ways: a
 * single file when a start nonce is given, otherwise a series, where an unfinished recorded series
 * comes before anything new. Planning only builds a FilePlan or throws; the directory is touched
 * when the listing is read and when a series record is written or removed. That record is to be
 * written before hashing and removed after the last file, since it lets a stopped series be
 * finished with the same ranges.
 */
#include "hashfile/account_plan.h"

#include <algorithm>
#include <limits>

#include "common/error.h"
#include "core/poc_hashing.h"
#include "hashfile/hash_file.h"
#include "hashfile/ledger.h"

namespace kest {

namespace {

// A new file whose nonces another file of the account already holds earns
// nothing for them: refused unless the user insists.
void refuse_overlap(const PlanRequest& request, const std::vector<AccountFile>& files, NonceRange wanted) {
    // A count of 0 holds no nonces to share; it comes here when the estimate for filling the disk
    // is 0.
    if (request.allow_overlap || request.benchmark || wanted.count == 0) return;
    if (const auto overlap = first_overlap(request.numeric_id, wanted, files)) {
        throw Error(ErrorKind::Input,
                    "Error: the new file " + hash_file_name(request.numeric_id, wanted.start, wanted.count) + " (" +
                        describe_nonces(wanted) + ") overlaps " + overlap->file.name + " (" +
                        describe_nonces(overlap->file.range) + ") in " + describe_nonces(overlap->nonces) +
                        ", which would be hashed twice but count once. Choose another " + request.wording.start_nonce +
                        " (" + request.wording.series + " starts after the last file), or " +
                        request.wording.allow_overlap + " to make it anyway.");
    }
}

// The count a run filling the disk would choose now, in whole sectors. Only
// for the overlap check: the run itself sizes the file.
uint64_t fill_the_disk_estimate(const PlanRequest& request) {
    // The division drops a partial nonce at the end.
    const uint64_t nonces = request.usable_bytes / NONCE_SIZE;
    return request.sector_size >= SCOOP_SIZE ? round_nonces_to_sector(nonces, request.sector_size) : nonces;
}

// The count per file as the run will write it. With 4096-byte sectors and 64-byte scoops 1000
// becomes 960; 0 stays 0, and a non-zero count below one sector throws.
uint64_t rounded_count(const PlanRequest& request) {
    if (request.sector_size == 0) return request.nonces;
    return round_requested_count(request.nonces, request.sector_size, request.wording);
}

// The tail of a note, used once a count has changed. Without direct I/O rounded_count changes
// nothing, so the sector size is not 0 here; 4096 gives "a multiple of 64".
std::string rounding_reason(const PlanRequest& request) {
    return ": direct I/O needs whole " + std::to_string(request.sector_size) + "-byte sectors, so " +
           request.wording.nonces + " is rounded down to a multiple of " +
           std::to_string(request.sector_size / SCOOP_SIZE);
}

// The first incomplete file at the start nonce in the listing's order, or null. The pointer leads
// into the listing and lasts as long as it does.
const IncompleteFile* incomplete_at(const AccountListing& listing, uint64_t start_nonce) {
    for (const IncompleteFile& incomplete : listing.incomplete) {
        if (incomplete.file.range.start == start_nonce) return &incomplete;
    }
    return nullptr;
}

// A file the account's runs would have made at the start nonce and that no
// longer needs hashing; the largest when there are several.
const AccountFile* complete_at(const PlanRequest& request, const AccountListing& listing) {
    // No resume record is looked at here. plan_single_file asks incomplete_at first and comes here
    // only when that found nothing at the start nonce, which is why a match can be taken as
    // complete. The request must have a start nonce.
    const AccountFile* found = nullptr;
    for (const AccountFile& file : listing.files) {
        if (file.range.start != *request.start_nonce) continue;
        // The exact name is required, which passes over names with more pieces and the ledger's
        // files, as those are named by their paths.
        if (file.name != hash_file_name(request.numeric_id, file.range.start, file.range.count)) continue;
        if (!found || file.range.count > found->range.count) found = &file;
    }
    return found;
}

// Has no closing stop, because each caller adds its own ending: how the command continues the
// file, or its place in the series.
std::string resuming(const IncompleteFile& incomplete) {
    return "Resuming the incomplete file " + incomplete.file.name + " (" + std::to_string(incomplete.recorded) +
           " of " + std::to_string(incomplete.file.range.count) + " nonces in it)";
}

// The file of exactly the count asked for, when the directory holds it: it
// is continued (or found complete) under its own name and count, whole
// sectors or not, never re-sized into a new file beside it.
std::optional<PlannedFile> file_as_asked(const PlanRequest& request, const AccountListing& listing) {
    // A count of 0 names no particular file.
    if (request.nonces == 0 || request.benchmark) return std::nullopt;
    const NonceRange asked{*request.start_nonce, request.nonces};
    const std::string name = hash_file_name(request.numeric_id, asked.start, asked.count);
    // The incomplete files go first because listing.files holds their names too: the other way
    // round, a half-hashed file would pass as complete.
    for (const IncompleteFile& incomplete : listing.incomplete) {
        if (incomplete.file.name == name) return PlannedFile{asked, true, incomplete.recorded};
    }
    for (const AccountFile& file : listing.files) {
        if (file.name == name) return PlannedFile{asked};
    }
    return std::nullopt;
}

// Tries in turn the file of exactly the count asked for, an incomplete file at the start nonce,
// for a count of 0 a complete one, and last a new file. The first and third return before the
// overlap check. A resumed file from the second goes through it, where its own name is passed over
// but other files still count.
FilePlan plan_single_file(const PlanRequest& request, const AccountListing& listing) {
    const uint64_t start_nonce = *request.start_nonce;
    FilePlan plan;
    // Comes before rounded_count, which would throw for a count below one sector even when that
    // very file is there.
    if (auto existing = file_as_asked(request, listing)) {
        plan.files.push_back(*existing);
        return plan;
    }
    PlannedFile file{{start_nonce, rounded_count(request)}};
    if (file.range.count != request.nonces) {
        plan.notes.push_back("Using rounded nonces: " + std::to_string(file.range.count) +
                             " (original: " + std::to_string(request.nonces) + ")" + rounding_reason(request) +
                             " and the file is " + hash_file_name(request.numeric_id, start_nonce, file.range.count));
    }
    const IncompleteFile* incomplete = request.benchmark ? nullptr : incomplete_at(listing, start_nonce);
    // With a count given, the same start is not enough: the counts must match after rounding.
    // Asked for 1000 and rounded to 960, a partial file of 960 is resumed, while one of 1920 is
    // left alone and then counts as an overlap below.
    if (incomplete && (request.nonces == 0 || incomplete->file.range.count == file.range.count)) {
        // Filling the disk again after a stop: the partial file now takes the
        // space, so the count comes from it, not from the free space.
        if (request.nonces == 0)
            plan.notes.push_back(resuming(*incomplete) + ": " + request.wording.nonces + " 0 continues it.");
        // Takes over the file's own range, so for a count of 0 the real count stands from here on
        // and the overlap check below uses it, not the estimate.
        file = {incomplete->file.range, true, incomplete->recorded};
    } else if (const AccountFile* complete =
                   request.nonces == 0 && !request.benchmark ? complete_at(request, listing) : nullptr) {
        // Filling the disk again after it was filled: the file made then is
        // found complete, as with its own count, not sized anew from what is left.
        plan.notes.push_back("The file " + complete->name + " starts at the start nonce: " + request.wording.nonces +
                             " 0 finishes it.");
        plan.files.push_back({complete->range});
        return plan;
    }
    // The count is still 0 here only for a new file that fills the disk. The estimate serves the
    // check alone; the plan keeps the 0.
    const bool sized_by_run = file.range.count == 0;
    refuse_overlap(request, listing.files,
                   sized_by_run ? NonceRange{start_nonce, fill_the_disk_estimate(request)} : file.range);
    plan.files.push_back(file);
    return plan;
}

// Makes sure that the start of the last file is still a nonce number. It divides because files *
// nonces_per_file could itself overflow, and tests for 0 first because of the subtraction and the
// division. With first_nonce 100 below the largest nonce and 64 per file, two files pass and three
// are refused.
void check_series_fits(uint64_t first_nonce, uint64_t files, uint64_t nonces_per_file) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    if (files > 0 && nonces_per_file != 0 && (files - 1 > (max - first_nonce) / nonces_per_file)) {
        throw Error(ErrorKind::Input, "Error: " + std::to_string(files) + " files of " +
                                          std::to_string(nonces_per_file) + " nonces from nonce " +
                                          std::to_string(first_nonce) + " go beyond the largest nonce number");
    }
}

// New files of a series, one after another after the account's last file.
void add_new_series_files(const PlanRequest& request, const AccountListing& listing, uint64_t nonces, FilePlan& plan) {
    // The listing includes the ledger's files, so a series also starts after files kept in other
    // directories.
    const uint64_t first_nonce = next_free_nonce_after(listing.files);
    plan.notes.push_back("Starting from nonce " + std::to_string(first_nonce));
    if (nonces != request.nonces) {
        plan.notes.push_back("Using rounded nonces per file: " + std::to_string(nonces) +
                             " (original: " + std::to_string(request.nonces) + ")" + rounding_reason(request));
    }
    // Files already resumed count towards the number asked for: of 5 with 2 resumed, 3 are new.
    // plan_series calls this only with fewer files planned than asked for, so the subtraction
    // cannot wrap.
    const uint64_t new_files = request.files - plan.files.size();
    // Must come before the loop, whose first_nonce + k * nonces would otherwise wrap unnoticed.
    check_series_fits(first_nonce, new_files, nonces);
    for (uint64_t k = 0; k < new_files; ++k) {
        const NonceRange range{first_nonce + k * nonces, nonces};
        // Starting after the last file does not rule out an overlap: when that file wraps and ends
        // at nonce 32, the series starts at 32 and can run into a file at 64.
        refuse_overlap(request, listing.files, range);
        plan.files.push_back({range});
    }
}

std::string describe_series(uint64_t numeric_id, uint64_t files, uint64_t nonces) {
    return std::to_string(files) + " file(s) of " + std::to_string(nonces) + " nonces for ID " +
           std::to_string(numeric_id);
}

// A recorded series is finished as recorded; a command that asks for another
// series is refused rather than allowed to replace the record.
void check_record_matches(const PlanRequest& request, const SeriesRecord& record) {
    // Compares the count as asked, as record_of stores it, while the recorded ranges hold the
    // rounded one. A request for 960 therefore does not match a record of 1000, though with
    // 4096-byte sectors both make files of 960.
    if (record.numeric_id == request.numeric_id && record.nonces == request.nonces &&
        record.files.size() == request.files) {
        return;
    }
    throw Error(ErrorKind::Input, "Error: this directory holds an unfinished series (" +
                                      describe_series(record.numeric_id, record.files.size(), record.nonces) +
                                      ", recorded in " + series_record_name(request.numeric_id) + ") but " +
                                      request.wording.asker + " asks for " +
                                      describe_series(request.numeric_id, request.files, request.nonces) + ". " +
                                      request.wording.finish_recorded + ", or remove its record to start another.");
}

// Goes through the recorded ranges in their order and takes them as they are, without rounding,
// since the names to look for are built from them.
FilePlan plan_recorded_series(const PlanRequest& request, const AccountListing& listing) {
    const SeriesRecord& record = *listing.series;
    check_record_matches(request, record);
    FilePlan plan;
    plan.series = record;
    plan.notes.push_back(request.wording.series + " enabled: finishing the series of " +
                         std::to_string(record.files.size()) + " file(s) recorded in " +
                         series_record_name(record.numeric_id));
    for (size_t k = 0; k < record.files.size(); ++k) {
        const NonceRange& range = record.files[k];
        const std::string name = hash_file_name(request.numeric_id, range.start, range.count);
        // Asked before the search in listing.files, which names incomplete files as well.
        const auto incomplete = std::find_if(listing.incomplete.begin(), listing.incomplete.end(),
                                             [&](const IncompleteFile& file) { return file.file.name == name; });
        if (incomplete != listing.incomplete.end()) {
            plan.notes.push_back(resuming(*incomplete) + " as file " + std::to_string(k + 1) + " of " +
                                 std::to_string(record.files.size()));
            plan.files.push_back({range, true, incomplete->recorded});
            continue;
        }
        const bool present = std::any_of(listing.files.begin(), listing.files.end(),
                                         [&](const AccountFile& file) { return file.name == name; });
        if (present) {
            // Counted but not planned, so the plan can hold fewer files than the record, or none
            // at all when the series only has to be closed.
            ++plan.already_complete;
            continue;
        }
        // Other files of the account may have come to hold these nonces since the record was
        // written, so a missing file is checked like a new one.
        refuse_overlap(request, listing.files, range);
        plan.files.push_back({range});
    }
    return plan;
}

// The record a new series keeps; none for a benchmark (no files) or for
// files sized by the run (their names are known only once made).
std::optional<SeriesRecord> record_of(const PlanRequest& request, const FilePlan& plan) {
    if (request.benchmark || request.nonces == 0) return std::nullopt;
    SeriesRecord record{request.numeric_id, request.nonces, {}};
    // Resumed files are recorded with the new ones, so the record has as many ranges as files were
    // asked for, which check_record_matches compares. A resumed file's count can differ from
    // record.nonces.
    for (const PlannedFile& file : plan.files) record.files.push_back(file.range);
    return record;
}

FilePlan plan_series(const PlanRequest& request, const AccountListing& listing) {
    if (request.files == 0) throw Error(ErrorKind::Input, "Error: " + request.wording.series + " count must be >= 1");
    // Ahead of the rounding and the notes, because a recorded series brings its own ranges. A
    // benchmark passes the record by.
    if (listing.series && !request.benchmark) return plan_recorded_series(request, listing);
    FilePlan plan;
    plan.notes.push_back(request.wording.series + " enabled: hashing " + std::to_string(request.files) +
                         " sequential file(s)");
    // Done even when resumed files will fill the whole series, so a count below one sector is
    // refused either way.
    const uint64_t nonces = rounded_count(request);
    // Files an interrupted series left incomplete come first, each as one of the files.
    if (!request.benchmark) {
        for (const IncompleteFile& incomplete : listing.incomplete) {
            // Incomplete files beyond the number asked for are left out of this plan.
            if (plan.files.size() == request.files) break;
            plan.notes.push_back(resuming(incomplete) + " as file " + std::to_string(plan.files.size() + 1) + " of " +
                                 std::to_string(request.files));
            // Keeps its own count, even when the request asks for another.
            plan.files.push_back({incomplete.file.range, true, incomplete.recorded});
        }
    }
    if (plan.files.size() < request.files) add_new_series_files(request, listing, nonces, plan);
    // Only now does the plan hold all the files the record has to list.
    plan.series = record_of(request, plan);
    return plan;
}

}  // namespace

AccountListing read_account_listing(const std::string& directory, uint64_t numeric_id) {
    AccountListing listing{account_files(directory, numeric_id), incomplete_files(directory, numeric_id),
                           read_series_record(directory, numeric_id)};
    // Added after the directory's own files, so first_overlap names one of those first. They go
    // into files alone: they bar overlaps and move the next free nonce, but are not resumed.
    for (AccountFile& file : known_account_files(numeric_id, directory)) listing.files.push_back(std::move(file));
    return listing;
}

// Does nothing for a plan without a record: a single file, a benchmark or files sized by the run.
void begin_series(const std::string& directory, const std::optional<SeriesRecord>& series) {
    if (series) write_series_record(directory, *series);
}

// Called too early, this would lose the ranges of the files still to be made, and the same command
// would then plan a series anew from the listing.
void finish_series(const std::string& directory, const std::optional<SeriesRecord>& series) {
    if (series) remove_series_record(directory, series->numeric_id);
}

// Tells a resume from an overlap by name alone. A file of the same range known from the ledger is
// named by its path, so it does count as an overlap.
std::optional<FileOverlap> first_overlap(uint64_t numeric_id, NonceRange wanted,
                                         const std::vector<AccountFile>& files) {
    const std::string name = hash_file_name(numeric_id, wanted.start, wanted.count);
    for (const AccountFile& file : files) {
        if (file.name == name) continue;  // the same file: a resume
        if (const auto overlap = overlap_of(wanted, file.range)) return FileOverlap{file, *overlap};
    }
    return std::nullopt;
}

std::optional<WantedOverlap> overlap_among(uint64_t numeric_id, const std::vector<NonceRange>& wanted,
                                           const std::vector<AccountFile>& files) {
    // The wanted ranges come first and the files' after them, so an index tells which side it is
    // from: with 3 wanted, index 5 is files[2].
    std::vector<NonceRange> ranges = wanted;
    for (const AccountFile& file : files) ranges.push_back(file.range);
    std::optional<WantedOverlap> found;
    visit_overlapping_pairs(ranges, [&](size_t i, size_t j) {
        // Returning true goes on to the next pair. As i < j, the pairs that remain have a wanted
        // range at i and a file at j.
        if (i >= wanted.size() || j < wanted.size()) return true;  // both wanted, or both there already
        const AccountFile& file = files[j - wanted.size()];
        if (file.name == hash_file_name(numeric_id, wanted[i].start, wanted[i].count)) return true;
        // Only pairs that share nonces are visited, so overlap_of has a value here. The pairs come
        // in no set order, so this need not be the overlap with the lowest index.
        found = WantedOverlap{i, {file, *overlap_of(wanted[i], file.range)}};
        return false;
    });
    return found;
}

// The optional itself is tested, so a start nonce of 0 still means a single file.
FilePlan plan_account_files(const PlanRequest& request, const AccountListing& listing) {
    return request.start_nonce ? plan_single_file(request, listing) : plan_series(request, listing);
}

// The test is whether there is a result, not whether it is 0, so a count of 0 passes through. With
// 4096-byte sectors 100 becomes 64, while 63 throws and is told that 64 is the smallest.
uint64_t round_requested_count(uint64_t nonces, uint64_t sector_size, const PlanWording& wording) {
    if (const auto rounded = round_requested_to_sector(nonces, sector_size)) return *rounded;
    const std::string smallest = std::to_string(sector_size / SCOOP_SIZE);
    throw Error(ErrorKind::Input, "Error: " + wording.nonces + " " + std::to_string(nonces) +
                                      " is below the smallest nonce count for direct I/O on this disk (" + smallest +
                                      " nonces); use " + wording.nonces + " " + smallest + " or more, or " +
                                      wording.without_direct_io);
}

}  // namespace kest
