// The multi-lane nonce generators, one unit per instruction set. Each unit must
// be initialised (init_shabal_*) before its generator is called.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

#define KEST_DECLARE_SIMD_UNIT(isa)                                                                      \
    void init_shabal_##isa();                                                                            \
    void noncegen_##isa(uint8_t* buffer, size_t buffer_nonces, uint64_t first_slot, uint64_t numeric_id, \
                        uint64_t start_nonce, uint64_t nonce_count);

KEST_DECLARE_SIMD_UNIT(sse2)
KEST_DECLARE_SIMD_UNIT(avx)
KEST_DECLARE_SIMD_UNIT(avx2)
KEST_DECLARE_SIMD_UNIT(avx512f)

#undef KEST_DECLARE_SIMD_UNIT

}  // namespace kest
