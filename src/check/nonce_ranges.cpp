#include "check/nonce_ranges.h"

#include <algorithm>
#include <map>

#include "hashfile/account_files.h"

namespace kest {

std::optional<SharedNonces> shared_nonces(const HashFileName& a, const HashFileName& b) {
    // The rule the command line uses to refuse an overlapping new file.
    const auto shared = overlap_of({a.start_nonce, a.nonces}, {b.start_nonce, b.nonces});
    if (!shared) return std::nullopt;
    return SharedNonces{shared->start, shared->count};
}

std::vector<Overlap> find_overlaps(const std::vector<HashFileName>& files) {
    // Other accounts' nonces differ: each account's ranges are swept alone.
    std::map<uint64_t, std::vector<size_t>> by_account;
    for (size_t i = 0; i < files.size(); ++i) by_account[files[i].numeric_id].push_back(i);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (const auto& account : by_account) {
        // A named reference: clang before 16 cannot capture a structured binding.
        const std::vector<size_t>& indices = account.second;
        std::vector<NonceRange> ranges;
        ranges.reserve(indices.size());
        for (const size_t i : indices) ranges.push_back({files[i].start_nonce, files[i].nonces});
        visit_overlapping_pairs(ranges, [&](size_t a, size_t b) {
            pairs.emplace_back(indices[a], indices[b]);
            return true;
        });
    }
    std::sort(pairs.begin(), pairs.end());  // in file order, each pair once
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<Overlap> overlaps;
    for (const auto& [i, j] : pairs) {
        const auto shared = shared_nonces(files[i], files[j]);
        overlaps.push_back({i, j, files[i].numeric_id, shared->first_nonce, shared->nonces});
    }
    return overlaps;
}

}  // namespace kest
