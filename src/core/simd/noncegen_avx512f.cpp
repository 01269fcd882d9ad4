// The 16-lane generator for AVX-512F: native rotates (vprold) and
// three-input logic (vpternlogd) shorten every permutation step.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/simd/mshabal.h"

namespace kest {
namespace {

constexpr size_t LANES = 16;
constexpr size_t BATCHES = mshabal_batches_avx512f;
using Vec = __m512i;

[[gnu::always_inline]] inline Vec load(const uint32_t* p) { return _mm512_load_si512(p); }
[[gnu::always_inline]] inline void store(uint32_t* p, Vec v) { _mm512_store_si512(p, v); }
[[gnu::always_inline]] inline Vec set1(uint32_t x) { return _mm512_set1_epi32(int(x)); }
[[gnu::always_inline]] inline Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
[[gnu::always_inline]] inline Vec sub(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
[[gnu::always_inline]] inline Vec xor2(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
// vpternlogd takes its function as a truth table: the expression itself
// evaluated on the operand patterns a = 0xF0, b = 0xCC, c = 0xAA.
constexpr int TA = 0xF0, TB = 0xCC, TC = 0xAA;
[[gnu::always_inline]] inline Vec xor3(Vec a, Vec b, Vec c) {
    return _mm512_ternarylogic_epi32(a, b, c, (TA ^ TB ^ TC) & 0xFF);
}
[[gnu::always_inline]] inline Vec andnot_xor(Vec a, Vec b, Vec c) {
    return _mm512_ternarylogic_epi32(a, b, c, ((TA & ~TB) ^ TC) & 0xFF);
}
[[gnu::always_inline]] inline Vec not_xor(Vec a, Vec b) {
    return _mm512_ternarylogic_epi32(a, b, b, ~(TA ^ TB) & 0xFF);
}
// Shifts and rotates as vector-extension expressions: GCC emits vpslld and
// vprold for them, and its unmasked shift/rotate intrinsics raise a false
// -Wuninitialized warning.
using Words = uint32_t __attribute__((vector_size(64)));
template <int n>
[[gnu::always_inline]] inline Vec shl(Vec a) {
    return Vec(Words(a) << n);
}
template <int n>
[[gnu::always_inline]] inline Vec rotl(Vec a) {
    return Vec((Words(a) << n) | (Words(a) >> (32 - n)));
}

}  // namespace
}  // namespace kest

#include "core/simd/mshabal_impl.h"

KEST_DEFINE_SIMD_UNIT(avx512f, 512)
