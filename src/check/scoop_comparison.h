// Comparing stored scoops with freshly generated ones, and counting damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "check/check_types.h"

namespace kest {

// How many damaged scoops a report names one by one.
constexpr size_t DAMAGE_LIST_LENGTH = 10;

// Damage found by one task; merged into the file's result at the end.
class DamageTally {
public:
    void record(uint64_t nonce_index, uint32_t scoop);
    void add_checked(uint64_t nonces, uint64_t scoops) {
        checked_nonces_ += nonces;
        checked_scoops_ += scoops;
    }
    // Thread-safe merge; tasks cover disjoint nonces, so nonce counts add up.
    void merge_into(ContentResult& result, std::mutex& mutex) const;

private:
    uint64_t checked_nonces_ = 0;
    uint64_t checked_scoops_ = 0;
    uint64_t damaged_scoops_ = 0;
    std::set<uint64_t> damaged_nonces_;
    std::vector<DamagedScoop> first_;
};

// Where a piece of one scoop row sits, and what it must equal.
struct ScoopPiece {
    const uint8_t* generated;  // scoop `scoop` of nonces first .. first + count - 1, 64 bytes each
    const uint8_t* stored;     // the same from the file
    uint64_t first_nonce = 0;  // index within the file
    uint64_t nonces = 0;
    uint32_t scoop = 0;
};

// Records every stored scoop of the piece that differs. The last 8 bytes of
// the file (scoop 4095 of nonce `file_nonces` - 1) hold the resume record
// instead of nonce data and are never damage.
void compare_piece(const ScoopPiece& piece, uint64_t file_nonces, DamageTally& tally);

}  // namespace kest
