// Shabal-256: a one-shot form for whole-block messages with a caller-built
// final block, and a streaming form (init / update / close).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kest {

using ShabalDigest = std::array<uint8_t, 32>;
// 16 little-endian words: one message block.
using ShabalBlock = std::array<uint32_t, 16>;

// The published initial state of Shabal-256 (prefix blocks 256..271, 272..287).
extern const uint32_t A_init_256[12];
extern const uint32_t B_init_256[16];
extern const uint32_t C_init_256[16];

// Absorbs the floor(len/64) whole blocks of `data` (a trailing partial block is
// ignored), then finalises with `term`, which the caller fills with the rest of
// the message and its padding.
ShabalDigest shabal256_fast(std::span<const uint8_t> data, const ShabalBlock& term);

// Two independent messages of the same length at once (data sizes equal):
// the same digests as two shabal256_fast calls, with twice the instruction-level
// parallelism.
void shabal256_fast_x2(std::span<const uint8_t> data0, const ShabalBlock& term0, std::span<const uint8_t> data1,
                       const ShabalBlock& term1, ShabalDigest& out0, ShabalDigest& out1);

struct sph_shabal256_context {
    uint8_t buf[64];
    size_t ptr;
    uint32_t A[12], B[16], C[16];
    uint32_t Whigh, Wlow;
};

void sph_shabal256_init(sph_shabal256_context* ctx);
void sph_shabal256(sph_shabal256_context* ctx, const void* data, size_t len);
// Pads, finalises and writes 32 bytes to dst. The context is spent afterwards.
void sph_shabal256_close(sph_shabal256_context* ctx, void* dst);

// Convenience: the standard digest of a whole message.
ShabalDigest shabal256(std::span<const uint8_t> message);

}  // namespace kest
