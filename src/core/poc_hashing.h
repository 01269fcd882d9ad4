// The nonce: 8192 chained Shabal-256 hashes for (account ID, nonce number),
// masked with a final hash and stored scoop-shuffled in a scoop-major buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

constexpr size_t HASH_SIZE = 32;
constexpr size_t NUM_HASHES = 8192;
constexpr size_t NONCE_SIZE = HASH_SIZE * NUM_HASHES;  // 262144
constexpr size_t SCOOP_SIZE = 64;
constexpr size_t NUM_SCOOPS = NONCE_SIZE / SCOOP_SIZE;  // 4096
constexpr size_t HASH_CAP = 4096;                       // longest chain-hash message: 128 hashes

// Fills slots first_slot .. first_slot + nonce_count - 1 of the scoop-major
// buffer (buffer_nonces = buffer_len / NONCE_SIZE) with nonces start_nonce ..
// (wrapping). Stops the program rather than write outside the buffer.
void noncegen_scalar(uint8_t* buffer, size_t buffer_len, size_t first_slot, uint64_t numeric_id, uint64_t start_nonce,
                     uint64_t nonce_count);

// Writes a finished (masked, unshuffled) nonce into its slot with the scoop
// shuffle: stored scoop s = first hash of scoop s ‖ second hash of scoop 4095-s.
void store_shuffled_nonce(const uint8_t* nonce, uint8_t* buffer, size_t buffer_nonces, size_t slot);

// Writes `value` big-endian into 8 bytes.
inline void put_be64(uint8_t* p, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) p[i] = uint8_t(value);
}

}  // namespace kest
