// The hash files of one account in one directory, read from their names
// ("{id}_{start}_{count}", more pieces ignored) and, for resuming, from their
// resume records. Nonce numbers wrap: a file may run past 2^64 - 1 into 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kest {

struct NonceRange {
    uint64_t start = 0;
    uint64_t count = 0;
    bool operator==(const NonceRange&) const = default;
};

struct AccountFile {
    std::string name;  // file name within the directory
    NonceRange range;
};

// Every name of `numeric_id`'s hash files in `directory`; none when the
// directory cannot be listed.
std::vector<AccountFile> account_files(const std::string& directory, uint64_t numeric_id);

// The nonce after the last file: among the files' ends that no file covers,
// the largest, counting an end past 2^64 - 1 as larger than any other; 0
// without files.
uint64_t next_free_nonce_after(const std::vector<AccountFile>& files);

// The nonces both ranges hold (wrapping past 2^64 - 1), if any.
std::optional<NonceRange> overlap_of(NonceRange a, NonceRange b);

// Calls `visit(i, j)` (i < j) for pairs of `ranges` that share nonces, in no
// set order and at most twice each, until it returns false. Sorted by start:
// O(n log n) plus the pairs visited, so a caller after the first overlap
// pays n log n however many there are.
void visit_overlapping_pairs(const std::vector<NonceRange>& ranges, const std::function<bool(size_t, size_t)>& visit);

// "nonces 32 to 95" (or "nonce 7" for one).
std::string describe_nonces(NonceRange range);

struct IncompleteFile {
    AccountFile file;
    uint64_t recorded = 0;  // nonces its resume record says are in it
};

// Files whose name is exactly the one a run of the account writes and whose
// readable resume record is below their count: the files the same command
// resumes. Sorted by start nonce.
std::vector<IncompleteFile> incomplete_files(const std::string& directory, uint64_t numeric_id);

}  // namespace kest
