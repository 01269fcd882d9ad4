// Nonce ranges of hash files and where two of one account overlap. A range
// may run past the largest nonce number and wrap to 0, as the generators do.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "check/check_types.h"

namespace kest {

struct SharedNonces {
    uint64_t first_nonce = 0;  // where the shared run starts (it may wrap past the largest nonce)
    uint64_t nonces = 0;
};

// The nonces two files' ranges share, when they share any (same account or
// not: the caller decides whether that matters).
std::optional<SharedNonces> shared_nonces(const HashFileName& a, const HashFileName& b);

// Every pair of files of one account whose ranges overlap, in file order.
std::vector<Overlap> find_overlaps(const std::vector<HashFileName>& files);

}  // namespace kest
