// 128-bit vector helpers (4 lanes) for the SSE2 and AVX units, which share
// the lane count and differ only in instruction encoding (their -m flag).
// Included inside kest's anonymous namespace of each unit: internal linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace kest {
namespace {

constexpr size_t LANES = 4;
using Vec = __m128i;

[[gnu::always_inline]] inline Vec load(const uint32_t* p) { return _mm_load_si128(reinterpret_cast<const Vec*>(p)); }
[[gnu::always_inline]] inline void store(uint32_t* p, Vec v) { _mm_store_si128(reinterpret_cast<Vec*>(p), v); }
[[gnu::always_inline]] inline Vec set1(uint32_t x) { return _mm_set1_epi32(int(x)); }
[[gnu::always_inline]] inline Vec add(Vec a, Vec b) { return _mm_add_epi32(a, b); }
[[gnu::always_inline]] inline Vec sub(Vec a, Vec b) { return _mm_sub_epi32(a, b); }
[[gnu::always_inline]] inline Vec xor2(Vec a, Vec b) { return _mm_xor_si128(a, b); }
[[gnu::always_inline]] inline Vec xor3(Vec a, Vec b, Vec c) { return _mm_xor_si128(_mm_xor_si128(b, c), a); }
[[gnu::always_inline]] inline Vec andnot_xor(Vec a, Vec b, Vec c) { return _mm_xor_si128(_mm_andnot_si128(b, a), c); }
[[gnu::always_inline]] inline Vec not_xor(Vec a, Vec b) {
    return _mm_xor_si128(_mm_xor_si128(a, b), _mm_set1_epi32(-1));
}
template <int n>
[[gnu::always_inline]] inline Vec shl(Vec a) {
    return _mm_slli_epi32(a, n);
}
template <int n>
[[gnu::always_inline]] inline Vec rotl(Vec a) {
    return _mm_or_si128(_mm_slli_epi32(a, n), _mm_srli_epi32(a, 32 - n));
}

}  // namespace
}  // namespace kest
