/*
 * Computes nonces by chaining Shabal-256 hashes from the end of a scratch area down to its start,
 * then XORs the whole area with one last hash. Each finished nonce is spread over a scoop-major
 * buffer, in which a row holds the same scoop of every slot. The final blocks are built with their
 * padding beforehand, because shabal256_fast adds none.
 */
#include "poc_hashing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "shabal256.h"

namespace kest {

namespace {

// A final block as 16 little-endian words, built from its 64 bytes.
ShabalBlock block_from_bytes(const uint8_t (&bytes)[64]) {
    ShabalBlock block;
    for (int i = 0; i < 16; ++i) {
        block[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                   uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
    }
    return block;
}

[[noreturn]] void slots_out_of_range(size_t first_slot, uint64_t nonce_count, size_t buffer_nonces) {
    std::fprintf(stderr,
                 "fatal: nonce slots %zu..+%llu do not fit a buffer of %zu nonces\n",
                 first_slot, static_cast<unsigned long long>(nonce_count), buffer_nonces);
    std::abort();
}

}  // namespace

// The first hash of scoop s stays in row s; the second goes to the mirrored row NUM_SCOOPS - 1 -
// s. With buffer_nonces 4 and slot 1, the first hash of scoop 2 lands at byte (2 * 4 + 1) * 64 =
// 576.
void store_shuffled_nonce(const uint8_t* nonce, uint8_t* buffer, size_t buffer_nonces,
                          size_t slot) {
    for (size_t s = 0; s < NUM_SCOOPS; ++s) {
        std::memcpy(buffer + (s * buffer_nonces + slot) * SCOOP_SIZE, nonce + s * SCOOP_SIZE,
                    HASH_SIZE);
        std::memcpy(buffer + ((NUM_SCOOPS - 1 - s) * buffer_nonces + slot) * SCOOP_SIZE + HASH_SIZE,
                    nonce + s * SCOOP_SIZE + HASH_SIZE, HASH_SIZE);
    }
}

// Writes only the slots from first_slot on, nonce_count of them. The range test subtracts instead
// of adding, so that a huge nonce_count cannot wrap around and pass.
void noncegen_scalar(uint8_t* buffer, size_t buffer_len, size_t first_slot,
                     uint64_t numeric_id, uint64_t start_nonce, uint64_t nonce_count) {
    const size_t buffer_nonces = buffer_len / NONCE_SIZE;
    // Checked once up front so that a bad call writes nothing at all.
    if (first_slot > buffer_nonces || nonce_count > buffer_nonces - first_slot) {
        slots_out_of_range(first_slot, nonce_count, buffer_nonces);
    }
    if (nonce_count == 0) return;

    // On the heap: pool threads then need no 256 KiB stacks.
    auto working = std::make_unique<uint8_t[]>(NONCE_SIZE);
    uint8_t* const nonce = working.get();

    // The padding byte 0x80 follows the seed directly: at byte 16 after id and nonce number, or at
    // byte 48 when a 32-byte hash stands before them.
    uint8_t seed_bytes[64] = {};
    uint8_t hash_seed_bytes[64] = {};
    uint8_t pad_bytes[64] = {};
    put_be64(seed_bytes, numeric_id);
    seed_bytes[16] = 0x80;
    put_be64(hash_seed_bytes + 32, numeric_id);
    hash_seed_bytes[48] = 0x80;
    pad_bytes[0] = 0x80;
    const ShabalBlock pad_term = block_from_bytes(pad_bytes);

    for (uint64_t i = 0; i < nonce_count; ++i) {
        const uint64_t n = start_nonce + i;
        put_be64(seed_bytes + 8, n);
        put_be64(hash_seed_bytes + 40, n);
        const ShabalBlock seed_term = block_from_bytes(seed_bytes);

        const ShabalDigest last = shabal256_fast({}, seed_term);
        std::memcpy(nonce + NONCE_SIZE - HASH_SIZE, last.data(), HASH_SIZE);
        // The chain never rewrites this last hash, so one block per nonce serves every message
        // that ends in half a block.
        std::memcpy(hash_seed_bytes, last.data(), HASH_SIZE);
        const ShabalBlock hash_seed_term = block_from_bytes(hash_seed_bytes);

        // Hashes that still reach the seed: the message runs to the nonce's end.
        for (size_t p = NONCE_SIZE - HASH_SIZE; p >= NONCE_SIZE - HASH_CAP + HASH_SIZE; p -= HASH_SIZE) {
            // shabal256_fast skips an incomplete last block. At p = NONCE_SIZE - 32 the message is
            // 32 bytes, so hash_seed_term must carry them; at NONCE_SIZE - 64 it is one whole
            // block and seed_term suffices.
            const auto& term = (p % 64 == 32) ? hash_seed_term : seed_term;
            const ShabalDigest h = shabal256_fast({nonce + p, NONCE_SIZE - p}, term);
            std::memcpy(nonce + p - HASH_SIZE, h.data(), HASH_SIZE);
        }
        // Hashes over exactly the next 128 hashes.
        for (size_t p = NONCE_SIZE - HASH_CAP; p >= HASH_SIZE; p -= HASH_SIZE) {
            const ShabalDigest h = shabal256_fast({nonce + p, HASH_CAP}, pad_term);
            std::memcpy(nonce + p - HASH_SIZE, h.data(), HASH_SIZE);
        }
        // Taken over the complete chain, so the XOR may start only after it.
        const ShabalDigest final_hash = shabal256_fast({nonce, NONCE_SIZE}, seed_term);
        for (size_t j = 0; j < NONCE_SIZE; ++j) nonce[j] ^= final_hash[j % HASH_SIZE];

        store_shuffled_nonce(nonce, buffer, buffer_nonces, first_slot + i);
    }
}

}  // namespace kest
