#include "check/nonce_ranges.h"

#include "hashfile/account_files.h"

namespace kest {

std::optional<SharedNonces> shared_nonces(const HashFileName& a, const HashFileName& b) {
    // The rule the command line uses to refuse an overlapping new file.
    const auto shared = overlap_of({a.start_nonce, a.nonces}, {b.start_nonce, b.nonces});
    if (!shared) return std::nullopt;
    return SharedNonces{shared->start, shared->count};
}

std::vector<Overlap> find_overlaps(const std::vector<HashFileName>& files) {
    std::vector<Overlap> overlaps;
    for (size_t i = 0; i < files.size(); ++i) {
        for (size_t j = i + 1; j < files.size(); ++j) {
            if (files[i].numeric_id != files[j].numeric_id) continue;  // other accounts' nonces differ
            if (auto shared = shared_nonces(files[i], files[j])) {
                overlaps.push_back({i, j, files[i].numeric_id, shared->first_nonce, shared->nonces});
            }
        }
    }
    return overlaps;
}

}  // namespace kest
