#include "nonce_ranges.h"

#include <algorithm>

namespace kest {

namespace {

using u128 = unsigned __int128;
constexpr u128 NONCE_SPACE = u128(1) << 64;

// [begin, end) on the line of nonce numbers; a wrapping range is two of them.
struct Segment {
    u128 begin, end;
};

std::vector<Segment> segments_of(const HashFileName& file) {
    const u128 end = u128(file.start_nonce) + file.nonces;
    if (end <= NONCE_SPACE) return {{file.start_nonce, end}};
    return {{file.start_nonce, NONCE_SPACE}, {0, end - NONCE_SPACE}};
}

}  // namespace

std::optional<SharedNonces> shared_nonces(const HashFileName& a, const HashFileName& b) {
    u128 total = 0;
    std::optional<u128> first;
    for (const auto& x : segments_of(a)) {
        for (const auto& y : segments_of(b)) {
            const u128 begin = std::max(x.begin, y.begin), end = std::min(x.end, y.end);
            if (begin >= end) continue;
            total += end - begin;
            first = first ? std::min(*first, begin) : begin;
        }
    }
    if (total == 0) return std::nullopt;
    return SharedNonces{static_cast<uint64_t>(*first), static_cast<uint64_t>(total)};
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
