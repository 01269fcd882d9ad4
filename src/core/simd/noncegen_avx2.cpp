// The 8-lane generator for AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/simd/mshabal.h"

namespace kest {
namespace {

// Supplies the 256-bit vector type and the word-wise helpers that mshabal_impl.h is written
// against, so all of them must be declared before that include. The closing macro then emits the
// unit's contexts and its suffixed entry points.
constexpr size_t LANES = 8;
constexpr size_t BATCHES = mshabal_batches_avx2;
using Vec = __m256i;

// An aligned load: p must be a multiple of 32 bytes or the access faults.
[[gnu::always_inline]] inline Vec load(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const Vec*>(p)); }
[[gnu::always_inline]] inline void store(uint32_t* p, Vec v) { _mm256_store_si256(reinterpret_cast<Vec*>(p), v); }
[[gnu::always_inline]] inline Vec set1(uint32_t x) { return _mm256_set1_epi32(int(x)); }
[[gnu::always_inline]] inline Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
[[gnu::always_inline]] inline Vec sub(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
[[gnu::always_inline]] inline Vec xor2(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
[[gnu::always_inline]] inline Vec xor3(Vec a, Vec b, Vec c) { return _mm256_xor_si256(_mm256_xor_si256(b, c), a); }
[[gnu::always_inline]] inline Vec andnot_xor(Vec a, Vec b, Vec c) {
    // The intrinsic complements its first operand, so b is passed first to get a & ~b.
    return _mm256_xor_si256(_mm256_andnot_si256(b, a), c);
}
[[gnu::always_inline]] inline Vec not_xor(Vec a, Vec b) {
    // XOR with all ones gives the complement.
    return _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_set1_epi32(-1));
}
template <int n>
[[gnu::always_inline]] inline Vec shl(Vec a) {
    return _mm256_slli_epi32(a, n);
}
// AVX2 has no rotate: two shifts and an OR.
template <int n>
[[gnu::always_inline]] inline Vec rotl(Vec a) {
    // For n = 15, the top 15 bits return through the right shift by 17.
    return _mm256_or_si256(_mm256_slli_epi32(a, n), _mm256_srli_epi32(a, 32 - n));
}

}  // namespace
}  // namespace kest

#include "core/simd/mshabal_impl.h"

KEST_DEFINE_SIMD_UNIT(avx2, 256)
