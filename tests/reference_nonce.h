// A deliberately plain form of the nonce definition, for checking every
// generator: Hk = Shabal256(H(k+1) .. H(min(k+128, 8191)), plus the seed when
// k + 128 > 8191); F = Shabal256(H0 .. H8191 ‖ seed); stored scoop s =
// (H(2s) ^ F) ‖ (H(8191 - 2s) ^ F).
#pragma once

#include <cstdint>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/poc_hashing.h"
#include "core/shabal256.h"

namespace kest::testing {

// The unshuffled, masked nonce bytes N.
inline std::vector<uint8_t> reference_nonce(uint64_t id, uint64_t nonce_number) {
    uint8_t seed[16];
    for (int i = 0; i < 8; ++i) {
        seed[i] = uint8_t(id >> (56 - 8 * i));
        seed[8 + i] = uint8_t(nonce_number >> (56 - 8 * i));
    }
    std::vector<std::array<uint8_t, 32>> H(NUM_HASHES);
    for (int k = int(NUM_HASHES) - 1; k >= 0; --k) {
        std::vector<uint8_t> msg;
        const int last = std::min(k + 128, int(NUM_HASHES) - 1);
        for (int j = k + 1; j <= last; ++j) msg.insert(msg.end(), H[j].begin(), H[j].end());
        if (k + 128 > int(NUM_HASHES) - 1) msg.insert(msg.end(), seed, seed + 16);
        H[k] = shabal256(msg);
    }
    std::vector<uint8_t> all;
    for (const auto& h : H) all.insert(all.end(), h.begin(), h.end());
    std::vector<uint8_t> with_seed = all;
    with_seed.insert(with_seed.end(), seed, seed + 16);
    const auto F = shabal256(with_seed);
    for (size_t j = 0; j < all.size(); ++j) all[j] ^= F[j % 32];
    return all;
}

// Writes reference nonce `nonce_number` into `slot` of a scoop-major buffer.
inline void reference_store(std::vector<uint8_t>& buffer, size_t buffer_nonces, size_t slot, uint64_t id,
                            uint64_t nonce_number) {
    const auto N = reference_nonce(id, nonce_number);
    for (size_t s = 0; s < NUM_SCOOPS; ++s) {
        uint8_t* dst = buffer.data() + (s * buffer_nonces + slot) * 64;
        std::memcpy(dst, N.data() + 32 * (2 * s), 32);                        // H(2s)
        std::memcpy(dst + 32, N.data() + 32 * (NUM_HASHES - 1 - 2 * s), 32);  // H(8191-2s)
    }
}

}  // namespace kest::testing
