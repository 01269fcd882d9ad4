// One traits type per SIMD unit, so that tests and benchmarks can walk every
// unit with the same template code. Baseline code only: it just calls each
// unit's entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd.h"
#include "core/simd/mshabal.h"
#include "core/simd/noncegen_simd.h"

namespace kest::simd_units {

// Wraps one unit's suffixed free functions in a struct of static members, so a template that takes
// the struct as its parameter reaches each unit under the same names. The isa argument is pasted
// into the function and constant names and also becomes the string in name, while extension picks
// the SimdExtension enumerator. Call init_unit before generate, because it fills the unit's own
// contexts that generate reads; init prepares only the context passed to it, for 256-bit output.
// The wrappers do no CPU check, so the caller must know that the processor supports ext first.
#define KEST_SIMD_UNIT_TRAITS(Type, isa, extension)                                                                   \
    struct Type {                                                                                                     \
        static constexpr const char* name = #isa;                                                                     \
        static constexpr SimdExtension ext = SimdExtension::extension;                                                \
        static constexpr size_t lanes = mshabal_lanes_##isa;                                                          \
        static constexpr size_t batches = mshabal_batches_##isa;                                                      \
        using Context = MshabalContext<lanes>;                                                                        \
        using FastContext = MshabalFastContext<lanes>;                                                                \
        static void init_unit() { init_shabal_##isa(); }                                                              \
        static void generate(uint8_t* buffer, size_t buffer_nonces, uint64_t first_slot, uint64_t id, uint64_t start, \
                             uint64_t count) {                                                                        \
            noncegen_##isa(buffer, buffer_nonces, first_slot, id, start, count);                                      \
        }                                                                                                             \
        static void init(Context* ctx) { mshabal_init_##isa(ctx, 256); }                                              \
        static void hash_fast(FastContext* ctx, const uint32_t* data, const uint32_t* term, uint32_t* dst,            \
                              uint32_t blocks) {                                                                      \
            mshabal_hash_fast_##isa(ctx, data, term, dst, blocks);                                                    \
        }                                                                                                             \
        static void hash_fast_batches(FastContext* ctx, const uint32_t* const* data, const uint32_t* const* term,     \
                                      uint32_t* const* dst, uint32_t blocks) {                                        \
            mshabal_hash_fast_batches_##isa(ctx, data, term, dst, blocks);                                            \
        }                                                                                                             \
    };

// The second argument must match the suffix of the unit's functions exactly: sse2 here binds
// noncegen_sse2, mshabal_lanes_sse2 and the rest. Each pointer array handed to hash_fast_batches
// needs at least `batches` entries, since the unit copies that many from data, term and dst before
// hashing.
KEST_SIMD_UNIT_TRAITS(Sse2, sse2, SSE2)
KEST_SIMD_UNIT_TRAITS(Avx, avx, AVX)
KEST_SIMD_UNIT_TRAITS(Avx2, avx2, AVX2)
KEST_SIMD_UNIT_TRAITS(Avx512f, avx512f, AVX512f)

#undef KEST_SIMD_UNIT_TRAITS

}  // namespace kest::simd_units
