/*
 * Finds an account's files by their names and works on the nonce ranges those names state: the
 * next free start, overlaps, and files still unfinished. Nonces form a circle of 2^64, so ends are
 * computed in 128 bits or compared by wrapping subtraction. incomplete_files builds on the
 * directory scan of account_files; the range functions work on their arguments alone.
 */
#include "hashfile/account_files.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "hashfile/hash_file.h"
#include "system/text.h"

namespace kest {

namespace {

using Wide = unsigned __int128;

std::optional<NonceRange> range_of(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const auto parts = hash_file_name_parts(name);
    if (!parts) return std::nullopt;
    return NonceRange{parts->start_nonce, parts->nonces};
}

// Whether `nonce` lies in `range`, wrapping past 2^64 - 1.
bool covers(NonceRange range, uint64_t nonce) { return nonce - range.start < range.count; }

}  // namespace

// A directory that cannot be opened gives an empty list, and an error during the scan ends it with
// the files found so far.
std::vector<AccountFile> account_files(const std::string& directory, uint64_t numeric_id) {
    // The underscore keeps account 12 from matching the files of account 123.
    const std::string prefix = std::to_string(numeric_id) + "_";
    std::vector<AccountFile> files;
    std::error_code error;
    std::filesystem::directory_iterator entry(directory, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (!is_valid_utf8(name)) continue;
        if (auto range = range_of(name, prefix)) files.push_back({std::move(name), *range});
    }
    return files;
}

// The candidates are the files' ends, and the largest one that no file covers wins. Ranges 0+100
// and 100+50 end at 100, which is taken, and at 150, which is returned. A gap between files is not
// filled: 0+100 and 200+100 give 300. Without files the result is 0.
uint64_t next_free_nonce_after(const std::vector<AccountFile>& files) {
    std::optional<Wide> best;
    std::optional<Wide> largest;
    for (const AccountFile& file : files) {
        const Wide end = Wide(file.range.start) + file.range.count;
        largest = std::max(largest.value_or(0), end);
        // An end of exactly 2^64 becomes nonce 0, the next on the circle.
        const auto nonce = static_cast<uint64_t>(end);
        const bool taken = std::any_of(files.begin(), files.end(),
                                       [&](const AccountFile& other) { return covers(other.range, nonce); });
        if (!taken) best = std::max(best.value_or(0), end);
    }
    // Every end taken means the files cover each other in a ring; the largest
    // end is then as good a start as any.
    return static_cast<uint64_t>(best.value_or(largest.value_or(0)));
}

std::optional<NonceRange> overlap_of(NonceRange a, NonceRange b) {
    if (a.count == 0 || b.count == 0) return std::nullopt;
    // For a = 10+10 and b = 15+20, b starts 5 into a, so the overlap starts at 15 and counts
    // min(10 - 5, 20) = 5.
    if (covers(a, b.start)) return NonceRange{b.start, std::min(a.count - (b.start - a.start), b.count)};
    if (covers(b, a.start)) return NonceRange{a.start, std::min(b.count - (a.start - b.start), a.count)};
    return std::nullopt;
}

void visit_overlapping_pairs(const std::vector<NonceRange>& ranges, const std::function<bool(size_t, size_t)>& visit) {
    // A range that wraps past 2^64 - 1 is two pieces: to the top and from 0.
    struct Piece {
        Wide start, end;
        size_t index;
    };
    constexpr Wide TOP = Wide(1) << 64;
    std::vector<Piece> pieces;
    pieces.reserve(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        const Wide start = ranges[i].start, end = start + ranges[i].count;
        if (ranges[i].count == 0) continue;
        pieces.push_back({start, std::min(end, TOP), i});
        // A range of 30 that starts at 2^64 - 10 becomes a piece of 10 at the top and one of 20
        // from 0, both with its index.
        if (end > TOP) pieces.push_back({0, end - TOP, i});
    }
    // The scan's early stop depends on this order.
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
    // Every piece that starts before this one ends overlaps it; the scan
    // stops at the first that does not, so each step inside is a pair.
    for (size_t a = 0; a < pieces.size(); ++a) {
        for (size_t b = a + 1; b < pieces.size() && pieces[b].start < pieces[a].end; ++b) {
            if (pieces[a].index == pieces[b].index) continue;
            // The smaller index comes first, and a false from `visit` ends the whole search. Two
            // ranges that both wrap meet at the top and again from 0, so their pair is visited
            // twice.
            if (!visit(std::min(pieces[a].index, pieces[b].index), std::max(pieces[a].index, pieces[b].index))) return;
        }
    }
}

std::string describe_nonces(NonceRange range) {
    if (range.count == 1) return "nonce " + std::to_string(range.start);
    // Both ends are inclusive: 10+5 reads "nonces 10 to 14".
    return "nonces " + std::to_string(range.start) + " to " + std::to_string(range.start + (range.count - 1));
}

std::vector<IncompleteFile> incomplete_files(const std::string& directory, uint64_t numeric_id) {
    std::vector<IncompleteFile> found;
    for (AccountFile& file : account_files(directory, numeric_id)) {
        // Only the exact name that hash_file_name builds for this account and range is accepted.
        if (file.name != hash_file_name(numeric_id, file.range.start, file.range.count)) continue;
        const std::string path = (std::filesystem::path(directory) / file.name).string();
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) continue;
        const ResumeInfo info = read_resume_info(path);
        // A file whose resume information cannot be read is left out, as is one that has reached
        // the count in its name.
        if (info.ok && info.value < file.range.count) found.push_back({std::move(file), info.value});
    }
    // Directory order is unspecified; sorting by start makes the result repeatable.
    std::sort(found.begin(), found.end(),
              [](const IncompleteFile& a, const IncompleteFile& b) { return a.file.range.start < b.file.range.start; });
    return found;
}

}  // namespace kest
