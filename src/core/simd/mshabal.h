// Multi-lane Shabal-256: the lane-interleaved contexts and each unit's block
// routines. The nonce generators use them internally; tests and benchmarks
// call them to check and measure a unit's hashing on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

// Lane-interleaved state: word w of lane k sits at index w * L + k, so word w
// of every lane forms one vector.
template <size_t L>
struct MshabalFastContext {
    alignas(64) uint32_t A[12 * L];
    alignas(64) uint32_t B[16 * L];
    alignas(64) uint32_t C[16 * L];
    uint32_t Whigh, Wlow;
    uint32_t out_size;
};

template <size_t L>
struct MshabalContext {
    alignas(64) uint8_t buf[L][64];  // one pending message block per lane
    size_t ptr;
    alignas(64) uint32_t A[12 * L];
    alignas(64) uint32_t B[16 * L];
    alignas(64) uint32_t C[16 * L];
    uint32_t Whigh, Wlow;
    uint32_t out_size;
};

namespace {

// The fast context that a derived full context starts: its state, counter and
// output size. Internal linkage on purpose: each unit compiles its own copy
// with its own instruction-set flags.
template <size_t L>
MshabalFastContext<L> fast_context_of(const MshabalContext<L>& full) {
    MshabalFastContext<L> fast;
    for (size_t i = 0; i < 12 * L; ++i) fast.A[i] = full.A[i];
    for (size_t i = 0; i < 16 * L; ++i) fast.B[i] = full.B[i];
    for (size_t i = 0; i < 16 * L; ++i) fast.C[i] = full.C[i];
    fast.Whigh = full.Whigh;
    fast.Wlow = full.Wlow;
    fast.out_size = full.out_size;
    return fast;
}

}  // namespace

// Per unit (suffix isa, L lanes, `batches` independent L-lane batches hashed
// in one interleaved instruction stream by the generator):
// - mshabal_init_<isa>: derives the initial state in every lane from the two
//   prefix blocks (out_size + u, then out_size + 16 + u), W ends at 1.
// - mshabal_compress_<isa>: one block step on every lane; lane k's 64-byte
//   block is lane_blocks[k].
// - mshabal_hash_fast_<isa>: per lane, Shabal-256 of block_count interleaved
//   blocks of `data` followed by the interleaved final block `term`; writes the
//   interleaved digest row (8 words per lane) to `dst`. Reads the state from
//   `ctx`, updates only its counter and resets it to 1 at the end. Pointers
//   are aligned to the vector size.
// - mshabal_hash_fast_batches_<isa>: the same for `batches` batches at once,
//   each with its own data, term and dst, sharing block_count.
#define KEST_DECLARE_MSHABAL_UNIT(isa, lanes, batches)                                                       \
    constexpr size_t mshabal_lanes_##isa = lanes;                                                            \
    constexpr size_t mshabal_batches_##isa = batches;                                                        \
    void mshabal_init_##isa(MshabalContext<lanes>* ctx, uint32_t out_size);                                  \
    void mshabal_compress_##isa(MshabalContext<lanes>* ctx, const uint8_t(*lane_blocks)[64]);                \
    void mshabal_hash_fast_##isa(MshabalFastContext<lanes>* ctx, const uint32_t* data, const uint32_t* term, \
                                 uint32_t* dst, uint32_t block_count);                                       \
    void mshabal_hash_fast_batches_##isa(MshabalFastContext<lanes>* ctx, const uint32_t* const* data,        \
                                         const uint32_t* const* term, uint32_t* const* dst, uint32_t block_count);

// Batches in flight, as measured (docs/benchmarks.md): the narrow units hide
// the permutation's serial A chain behind independent batches; at 16 lanes one
// batch already fills the 32 registers, and a second one costs more in spills
// than the chain latency it hides.
KEST_DECLARE_MSHABAL_UNIT(sse2, 4, 4)
KEST_DECLARE_MSHABAL_UNIT(avx, 4, 4)
KEST_DECLARE_MSHABAL_UNIT(avx2, 8, 4)
KEST_DECLARE_MSHABAL_UNIT(avx512f, 16, 1)

#undef KEST_DECLARE_MSHABAL_UNIT

}  // namespace kest
