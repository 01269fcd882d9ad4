/*
 * Finds stored scoops that differ from the generated ones, and counts and lists them. Each piece
 * is compared into a DamageTally, which gathers damage without locking. The tally is then merged
 * into the file's result under a mutex.
 */
#include "check/scoop_comparison.h"

#include <algorithm>
#include <cstring>

#include "core/poc_hashing.h"

namespace kest {

void DamageTally::record(uint64_t nonce_index, uint32_t scoop) {
    ++damaged_scoops_;
    damaged_nonces_.insert(nonce_index);
    // Pieces arrive scoop row by scoop row: keep the lowest by nonce, not the first seen.
    const DamagedScoop found{nonce_index, scoop};
    // `first_` stays sorted, so once it is full its last entry is the one to beat.
    if (first_.size() == DAMAGE_LIST_LENGTH && !(found < first_.back())) return;
    first_.insert(std::upper_bound(first_.begin(), first_.end(), found), found);
    if (first_.size() > DAMAGE_LIST_LENGTH) first_.pop_back();
}

void DamageTally::merge_into(ContentResult& result, std::mutex& mutex) const {
    std::lock_guard lock(mutex);
    result.checked_nonces += checked_nonces_;
    result.checked_scoops += checked_scoops_;
    result.damaged_scoops += damaged_scoops_;
    result.damaged_nonces += damaged_nonces_.size();
    auto& list = result.first_damaged;
    list.insert(list.end(), first_.begin(), first_.end());
    // Each tally's lowest ten suffice: whatever it dropped has ten entries before it in the same
    // tally.
    std::sort(list.begin(), list.end());
    if (list.size() > DAMAGE_LIST_LENGTH) list.resize(DAMAGE_LIST_LENGTH);
}

void compare_piece(const ScoopPiece& piece, uint64_t file_nonces, DamageTally& tally) {
    const size_t bytes = piece.nonces * SCOOP_SIZE;
    if (std::memcmp(piece.generated, piece.stored, bytes) == 0) return;  // the usual case
    for (uint64_t i = 0; i < piece.nonces; ++i) {
        const uint64_t nonce = piece.first_nonce + i;
        // In a file of 1000 nonces, scoop 4095 of nonce 999 is compared in its first 56 bytes
        // only.
        const bool holds_record = piece.scoop == NUM_SCOOPS - 1 && nonce == file_nonces - 1;
        const size_t compared = holds_record ? SCOOP_SIZE - 8 : SCOOP_SIZE;
        if (std::memcmp(piece.generated + i * SCOOP_SIZE, piece.stored + i * SCOOP_SIZE, compared) != 0) {
            tally.record(nonce, piece.scoop);
        }
    }
}

}  // namespace kest
