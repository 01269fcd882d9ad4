#include "core/poc_hashing.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/shabal256.h"

namespace kest {

namespace {

// A final block as 16 little-endian words, built from its 64 bytes.
ShabalBlock block_from_bytes(const uint8_t* bytes) {
    ShabalBlock block;
    for (size_t i = 0; i < 16; ++i) {
        block[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                   uint32_t(bytes[4 * i + 3]) << 24;
    }
    return block;
}

[[noreturn]] void slots_out_of_range(size_t first_slot, uint64_t nonce_count, size_t buffer_nonces) {
    std::fprintf(stderr, "fatal: nonce slots %zu..+%llu do not fit a buffer of %zu nonces\n", first_slot,
                 static_cast<unsigned long long>(nonce_count), buffer_nonces);
    std::abort();
}

}  // namespace

void store_shuffled_nonce(const uint8_t* nonce, uint8_t* buffer, size_t buffer_nonces, size_t slot) {
    for (size_t s = 0; s < NUM_SCOOPS; ++s) {
        std::memcpy(buffer + (s * buffer_nonces + slot) * SCOOP_SIZE, nonce + s * SCOOP_SIZE, HASH_SIZE);
        std::memcpy(buffer + ((NUM_SCOOPS - 1 - s) * buffer_nonces + slot) * SCOOP_SIZE + HASH_SIZE,
                    nonce + s * SCOOP_SIZE + HASH_SIZE, HASH_SIZE);
    }
}

namespace {

// The three final blocks of one nonce (the seed carries its number).
struct NonceTerms {
    uint8_t seed[64] = {};
    uint8_t hash_seed[64] = {};

    NonceTerms(uint64_t numeric_id, uint64_t nonce_number) {
        put_be64(seed, numeric_id);
        put_be64(seed + 8, nonce_number);
        seed[16] = 0x80;
        put_be64(hash_seed + 32, numeric_id);
        put_be64(hash_seed + 40, nonce_number);
        hash_seed[48] = 0x80;
    }
};

// `len` bytes at offset `from` of each lane's nonce, hashed with each lane's
// term; the digest goes to offset `to`.
template <size_t N>
void hash_step(const std::array<uint8_t*, N>& nonce, size_t from, size_t len, const std::array<ShabalBlock, N>& term,
               size_t to) {
    if constexpr (N == 1) {
        const ShabalDigest h = shabal256_fast({nonce[0] + from, len}, term[0]);
        std::memcpy(nonce[0] + to, h.data(), HASH_SIZE);
    } else {
        ShabalDigest h0, h1;
        shabal256_fast_x2({nonce[0] + from, len}, term[0], {nonce[1] + from, len}, term[1], h0, h1);
        std::memcpy(nonce[0] + to, h0.data(), HASH_SIZE);
        std::memcpy(nonce[1] + to, h1.data(), HASH_SIZE);
    }
}

// Computes N consecutive nonces in lockstep into their working areas: the
// finished (masked, unshuffled) nonce bytes.
template <size_t N>
void compute_nonces(const std::array<uint8_t*, N>& nonce, uint64_t numeric_id, uint64_t first_number) {
    std::array<ShabalBlock, N> seed_term, hash_seed_term, pad_term;
    uint8_t pad_bytes[64] = {0x80};
    std::vector<NonceTerms> terms;
    for (size_t l = 0; l < N; ++l) {
        terms.emplace_back(numeric_id, first_number + l);
        seed_term[l] = block_from_bytes(terms[l].seed);
        pad_term[l] = block_from_bytes(pad_bytes);
    }

    hash_step<N>(nonce, 0, 0, seed_term, NONCE_SIZE - HASH_SIZE);
    for (size_t l = 0; l < N; ++l) {
        std::memcpy(terms[l].hash_seed, nonce[l] + NONCE_SIZE - HASH_SIZE, HASH_SIZE);
        hash_seed_term[l] = block_from_bytes(terms[l].hash_seed);
    }
    // Hashes that still reach the seed: the message runs to the nonce's end.
    // After an odd number of hashes the last one (H8191) rides in the term.
    for (size_t p = NONCE_SIZE - HASH_SIZE; p >= NONCE_SIZE - HASH_CAP + HASH_SIZE; p -= HASH_SIZE) {
        hash_step<N>(nonce, p, NONCE_SIZE - p, (p % 64 == 32) ? hash_seed_term : seed_term, p - HASH_SIZE);
    }
    // Hashes over exactly the next 128 hashes.
    for (size_t p = NONCE_SIZE - HASH_CAP; p >= HASH_SIZE; p -= HASH_SIZE) {
        hash_step<N>(nonce, p, HASH_CAP, pad_term, p - HASH_SIZE);
    }
    // The final hash masks the whole chain; it is kept aside, not stored.
    std::array<uint8_t, N * HASH_SIZE> final_hashes;
    std::array<uint8_t*, N> final_out;
    for (size_t l = 0; l < N; ++l) final_out[l] = final_hashes.data() + l * HASH_SIZE;
    if constexpr (N == 1) {
        const ShabalDigest f = shabal256_fast({nonce[0], NONCE_SIZE}, seed_term[0]);
        std::memcpy(final_out[0], f.data(), HASH_SIZE);
    } else {
        ShabalDigest f0, f1;
        shabal256_fast_x2({nonce[0], NONCE_SIZE}, seed_term[0], {nonce[1], NONCE_SIZE}, seed_term[1], f0, f1);
        std::memcpy(final_out[0], f0.data(), HASH_SIZE);
        std::memcpy(final_out[1], f1.data(), HASH_SIZE);
    }
    for (size_t l = 0; l < N; ++l) {
        for (size_t j = 0; j < NONCE_SIZE; ++j) nonce[l][j] ^= final_out[l][j % HASH_SIZE];
    }
}

}  // namespace

void noncegen_scalar(uint8_t* buffer, size_t buffer_len, size_t first_slot, uint64_t numeric_id, uint64_t start_nonce,
                     uint64_t nonce_count) {
    const size_t buffer_nonces = buffer_len / NONCE_SIZE;
    // Checked once up front so that a bad call writes nothing at all.
    if (first_slot > buffer_nonces || nonce_count > buffer_nonces - first_slot) {
        slots_out_of_range(first_slot, nonce_count, buffer_nonces);
    }
    if (nonce_count == 0) return;

    // On the heap: pool threads then need no 256 KiB stacks.
    auto working = std::make_unique<uint8_t[]>(2 * NONCE_SIZE);
    const std::array<uint8_t*, 2> pair{working.get(), working.get() + NONCE_SIZE};

    // Two nonces at a time: one hash chain alone leaves most of the core idle.
    uint64_t i = 0;
    for (; i + 2 <= nonce_count; i += 2) {
        compute_nonces<2>(pair, numeric_id, start_nonce + i);
        store_shuffled_nonce(pair[0], buffer, buffer_nonces, first_slot + i);
        store_shuffled_nonce(pair[1], buffer, buffer_nonces, first_slot + i + 1);
    }
    if (i < nonce_count) {
        compute_nonces<1>({pair[0]}, numeric_id, start_nonce + i);
        store_shuffled_nonce(pair[0], buffer, buffer_nonces, first_slot + i);
    }
}

}  // namespace kest
