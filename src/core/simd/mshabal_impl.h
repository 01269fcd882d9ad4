// The multi-lane Shabal-256 and nonce generator, written once against a small
// set of vector helpers. A unit (simd/noncegen_<isa>.cpp) defines, inside
// kest's anonymous namespace:
//   LANES, BATCHES               lanes per vector, batches hashed in one stream
//   Vec                          one vector of LANES 32-bit words
//   load, store, set1            aligned vector memory access, broadcast
//   add, sub, xor2               word-wise arithmetic and logic
//   xor3(a, b, c)                a ^ b ^ c
//   andnot_xor(a, b, c)          (a & ~b) ^ c
//   not_xor(a, b)                ~(a ^ b)
//   rotl<n>(a), shl<n>(a)        rotate / shift every word left by n
// then includes this file and writes KEST_DEFINE_SIMD_UNIT(isa, bits).
//
// Everything below has internal linkage on purpose: the units are compiled
// with different instruction-set flags, and one shared inline function with
// external linkage would let the linker hand one unit's wide code to another.
// For the same reason nothing here instantiates a standard-library template
// on vector types or calls an inline library function that holds loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/simd/mshabal.h"
#include "core/poc_hashing.h"
#include "core/shabal256.h"

#define KEST_INLINE inline __attribute__((always_inline))
// The chain reads and writes only the calling thread's work area, so
// ThreadSanitizer can find nothing in it, and its checks there made every
// run of the thread tests ten times slower. The scatter into the shared
// buffer (store_batch) stays checked.
#define KEST_THREAD_PRIVATE __attribute__((no_sanitize("thread")))

namespace kest {
namespace {

constexpr size_t L = LANES;
constexpr size_t BLOCK_WORDS = 16 * L;              // one interleaved message block
constexpr size_t ROW_WORDS = 8 * L;                 // one interleaved hash row
constexpr size_t NONCE_WORDS = NONCE_SIZE / 4 * L;  // working area of one batch

using FastContext = MshabalFastContext<L>;
using FullContext = MshabalContext<L>;

KEST_INLINE Vec mul3(Vec x) { return add(x, add(x, x)); }
KEST_INLINE Vec mul5(Vec x) { return add(x, shl<2>(x)); }

// G independent L-lane states; every index below is a compile-time constant
// after unrolling, so the compiler keeps as much as fits in registers.
template <size_t G>
struct Batches {
    Vec A[G][12];
    Vec B[G][16];
    Vec C[G][16];
};

template <size_t G>
using BlockPointers = const uint32_t* [G];

// PERM_ELT for every batch. The A words form one serial chain through the 48
// steps; the B terms and A ^ C come from earlier steps and stay off it.
template <int I, int J, size_t G>
KEST_INLINE void perm_elt(Batches<G>& s, const BlockPointers<G>& m) {
    constexpr int k = 16 * J + I;
    constexpr int a = k % 12;
    constexpr int b = (k + 11) % 12;
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
        const Vec b_terms = andnot_xor(s.B[g][(I + 9) % 16], s.B[g][(I + 6) % 16], s.B[g][(I + 13) % 16]);
        const Vec t = xor3(mul5(rotl<15>(s.A[g][b])), s.A[g][a], s.C[g][(24 - I) % 16]);
        s.A[g][a] = xor3(mul3(t), b_terms, load(m[g] + I * L));
        s.B[g][I] = not_xor(rotl<1>(s.B[g][I]), s.A[g][a]);
    }
}

template <int J, size_t G, int... I>
KEST_INLINE void perm_pass(Batches<G>& s, const BlockPointers<G>& m, std::integer_sequence<int, I...>) {
    // Message words are read from the block in every pass: hidden pointers
    // stop the compiler from keeping 16 words per batch live across passes,
    // which would only spill them to the stack.
    const uint32_t* pass_m[G];
    for (size_t g = 0; g < G; ++g) {
        pass_m[g] = m[g];
        asm("" : "+r"(pass_m[g]) : "i"(J));
    }
    (perm_elt<I, J>(s, pass_m), ...);
}

// APPLY_P: the Shabal permutation with message block m, for every batch.
template <size_t G>
KEST_INLINE void permute(Batches<G>& s, const BlockPointers<G>& m) {
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) s.B[g][i] = rotl<17>(s.B[g][i]);
    }
    perm_pass<0>(s, m, std::make_integer_sequence<int, 16>{});
    perm_pass<1>(s, m, std::make_integer_sequence<int, 16>{});
    perm_pass<2>(s, m, std::make_integer_sequence<int, 16>{});
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
#pragma GCC unroll 36
        for (int t = 0; t < 36; ++t) {
            s.A[g][11 - t % 12] = add(s.A[g][11 - t % 12], s.C[g][(6 - t + 48) % 16]);
        }
    }
}

template <size_t G>
KEST_INLINE void add_block(Batches<G>& s, const BlockPointers<G>& m) {
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) s.B[g][i] = add(s.B[g][i], load(m[g] + i * L));
    }
}

template <size_t G>
KEST_INLINE void sub_block(Batches<G>& s, const BlockPointers<G>& m) {
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) s.C[g][i] = sub(s.C[g][i], load(m[g] + i * L));
    }
}

template <size_t G>
KEST_INLINE void xor_counter(Batches<G>& s, uint32_t whigh, uint32_t wlow) {
    const Vec low = set1(wlow);
    const Vec high = set1(whigh);
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
        s.A[g][0] = xor2(s.A[g][0], low);
        s.A[g][1] = xor2(s.A[g][1], high);
    }
}

template <size_t G>
KEST_INLINE void swap_bc(Batches<G>& s) {
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            const Vec t = s.B[g][i];
            s.B[g][i] = s.C[g][i];
            s.C[g][i] = t;
        }
    }
}

template <size_t G, typename Context>
KEST_INLINE void load_state(Batches<G>& s, const Context& ctx) {
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
#pragma GCC unroll 16
        for (int i = 0; i < 12; ++i) s.A[g][i] = load(ctx.A + i * L);
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) s.B[g][i] = load(ctx.B + i * L);
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) s.C[g][i] = load(ctx.C + i * L);
    }
}

KEST_INLINE void increment_counter(uint32_t& whigh, uint32_t& wlow) {
    if (++wlow == 0) ++whigh;
}

// mshabal_hash_fast for G batches in one interleaved stream. The block_count
// absorbing rounds and the four finalisation rounds share one loop body, so
// the permutation is in the instruction cache once.
template <size_t G>
__attribute__((noinline)) KEST_THREAD_PRIVATE void hash_fast(FastContext& ctx, const BlockPointers<G>& data,
                                                             const BlockPointers<G>& term, uint32_t* const (&dst)[G],
                                                             uint32_t block_count) {
    Batches<G> s;
    load_state(s, ctx);
    uint32_t whigh = ctx.Whigh;
    uint32_t wlow = ctx.Wlow;
    const uint64_t rounds = uint64_t{block_count} + 4;
    for (uint64_t round = 0; round < rounds; ++round) {
        const bool absorbing = round < block_count;
        const uint32_t* m[G];
#pragma GCC unroll 4
        for (size_t g = 0; g < G; ++g) m[g] = absorbing ? data[g] + round * BLOCK_WORDS : term[g];
        // The final block is added once; the three extra rounds only permute.
        if (round <= block_count) add_block(s, m);
        xor_counter(s, whigh, wlow);
        permute(s, m);
        if (absorbing) {
            sub_block(s, m);
            increment_counter(whigh, wlow);
            ctx.Whigh = whigh;
            ctx.Wlow = wlow;
        }
        swap_bc(s);
    }
    // After the fourth exchange the digest words B8..B15 sit in C8..C15.
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) store(dst[g] + i * L, s.C[g][8 + i]);
    }
    ctx.Whigh = 0;
    ctx.Wlow = 1;
}

void compress(FullContext& ctx, const uint8_t (*lane_blocks)[64]) {
    alignas(64) uint32_t block[BLOCK_WORDS];
    for (size_t k = 0; k < L; ++k) {
        for (size_t w = 0; w < 16; ++w) {
            const uint8_t* p = lane_blocks[k] + 4 * w;
            block[w * L + k] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
    }
    const uint32_t* m[1] = {block};
    Batches<1> s;
    load_state(s, ctx);
    add_block(s, m);
    xor_counter(s, ctx.Whigh, ctx.Wlow);
    permute(s, m);
    sub_block(s, m);
    swap_bc(s);
    increment_counter(ctx.Whigh, ctx.Wlow);
    for (int i = 0; i < 12; ++i) store(ctx.A + i * L, s.A[0][i]);
    for (int i = 0; i < 16; ++i) store(ctx.B + i * L, s.B[0][i]);
    for (int i = 0; i < 16; ++i) store(ctx.C + i * L, s.C[0][i]);
}

void init_context(FullContext& ctx, uint32_t out_size) {
    std::memset(&ctx, 0, sizeof ctx);
    ctx.Whigh = ctx.Wlow = 0xFFFFFFFF;
    for (uint32_t prefix = 0; prefix < 2; ++prefix) {
        for (size_t k = 0; k < L; ++k) {
            for (uint32_t u = 0; u < 16; ++u) {
                const uint32_t word = out_size + 16 * prefix + u;
                for (int byte = 0; byte < 4; ++byte) {
                    ctx.buf[k][4 * u + byte] = uint8_t(word >> (8 * byte));
                }
            }
        }
        compress(ctx, ctx.buf);
    }
    std::memset(ctx.buf, 0, sizeof ctx.buf);
    ctx.ptr = 0;
    ctx.out_size = out_size;
}

// ---- Nonce generation ----

uint32_t byte_swap(uint32_t x) { return __builtin_bswap32(x); }

// A little-endian message word that holds the big-endian bytes 0..3 (high
// half) or 4..7 (low half) of a 64-bit number.
uint32_t be_high_word(uint64_t v) { return byte_swap(uint32_t(v >> 32)); }
uint32_t be_low_word(uint64_t v) { return byte_swap(uint32_t(v)); }

// write_seed: numeric ID big-endian, 8 bytes for the nonce number, then 0x80.
void write_seed(uint8_t* block, uint64_t numeric_id) {
    std::memset(block, 0, 32);
    for (int i = 0; i < 8; ++i) block[i] = uint8_t(numeric_id >> (56 - 8 * i));
    block[16] = 0x80;
}

// write_term: the padding block after a whole number of message blocks.
void write_term(uint8_t* block) {
    std::memset(block, 0, 32);
    block[0] = 0x80;
}

uint32_t le_word(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Words 8 * half .. 8 * half + 7 of an interleaved block, each broadcast.
void broadcast_words(uint32_t* block, size_t half, const uint8_t* bytes32) {
    for (size_t w = 0; w < 8; ++w) {
        const uint32_t word = le_word(bytes32 + 4 * w);
        for (size_t k = 0; k < L; ++k) block[(8 * half + w) * L + k] = word;
    }
}

// The per-call final blocks; seed_term and hash_seed_term get each batch's
// nonce numbers patched in.
struct FinalBlocks {
    alignas(64) uint32_t seed_term[BLOCK_WORDS];
    alignas(64) uint32_t hash_seed_term[BLOCK_WORDS];
    alignas(64) uint32_t pad_term[BLOCK_WORDS];
};

void build_final_blocks(FinalBlocks& f, uint64_t numeric_id) {
    uint8_t seed[32];
    uint8_t term[32];
    const uint8_t zeros[32] = {};
    write_seed(seed, numeric_id);
    write_term(term);
    broadcast_words(f.seed_term, 0, seed);
    broadcast_words(f.seed_term, 1, zeros);
    broadcast_words(f.hash_seed_term, 0, zeros);
    broadcast_words(f.hash_seed_term, 1, seed);
    broadcast_words(f.pad_term, 0, term);
    broadcast_words(f.pad_term, 1, zeros);
}

void set_nonce_numbers(FinalBlocks& f, uint64_t first_nonce) {
    for (size_t k = 0; k < L; ++k) {
        const uint64_t n = first_nonce + k;
        f.seed_term[2 * L + k] = f.hash_seed_term[10 * L + k] = be_high_word(n);
        f.seed_term[3 * L + k] = f.hash_seed_term[11 * L + k] = be_low_word(n);
    }
}

// One call's working memory: per batch in flight, the interleaved nonce rows
// and the final-hash row.
struct WorkArea {
    uint32_t* rows[BATCHES];
    uint32_t* final_row[BATCHES];
    void* memory;
};

WorkArea allocate_work_area(const char* unit) {
    constexpr size_t batch_bytes = NONCE_WORDS * 4 + ROW_WORDS * 4;
    WorkArea area;
    area.memory = std::aligned_alloc(64, BATCHES * batch_bytes);
    if (area.memory == nullptr) {
        // The run turns this into an orderly error; the caller's buffer is untouched.
        throw std::runtime_error("noncegen_" + std::string(unit) + " cannot allocate its " +
                                 std::to_string(BATCHES * batch_bytes) +
                                 "-byte working area: not enough memory; lower the memory limit with --mem");
    }
    auto* words = static_cast<uint32_t*>(area.memory);
    for (size_t g = 0; g < BATCHES; ++g) {
        area.rows[g] = words + g * NONCE_WORDS;
        area.final_row[g] = words + BATCHES * NONCE_WORDS + g * ROW_WORDS;
    }
    return area;
}

uint32_t* row_at(uint32_t* rows, size_t r) { return rows + r * ROW_WORDS; }

// XORs every row with the final hash and scatters the L nonces into their
// slots with the scoop shuffle. Walking by scoop writes each lane's 64-byte
// stored scoop whole: row 2s in its first half, row 8191 - 2s in its second.
void store_batch(uint8_t* buffer, size_t buffer_nonces, size_t slot, const uint32_t* rows, const uint32_t* final_row) {
    for (size_t s = 0; s < NUM_SCOOPS; ++s) {
        const uint32_t* first = rows + 2 * s * ROW_WORDS;
        const uint32_t* second = rows + (NUM_HASHES - 1 - 2 * s) * ROW_WORDS;
        auto* out = reinterpret_cast<uint32_t*>(buffer + (s * buffer_nonces + slot) * SCOOP_SIZE);
        for (size_t k = 0; k < L; ++k) {
            for (size_t w = 0; w < 8; ++w) {
                out[16 * k + w] = first[w * L + k] ^ final_row[w * L + k];
                out[16 * k + 8 + w] = second[w * L + k] ^ final_row[w * L + k];
            }
        }
    }
}

// G batches of L consecutive nonces; batch g's lane k is nonce
// first_nonce + g * L + k, stored at slot first_slot + g * L + k.
template <size_t G>
void generate_batches(const FastContext& unit_fast, const WorkArea& area, FinalBlocks (&blocks)[BATCHES],
                      uint8_t* buffer, size_t buffer_nonces, size_t first_slot, uint64_t first_nonce) {
    FastContext ctx;
    std::memcpy(&ctx, &unit_fast, sizeof ctx);
    const uint32_t* data[G];
    const uint32_t* term[G];
    uint32_t* dst[G];
    for (size_t g = 0; g < G; ++g) {
        set_nonce_numbers(blocks[g], first_nonce + g * L);
        data[g] = nullptr;
        term[g] = blocks[g].seed_term;
        dst[g] = row_at(area.rows[g], NUM_HASHES - 1);
    }
    hash_fast<G>(ctx, data, term, dst, 0);
    for (size_t g = 0; g < G; ++g) {
        std::memcpy(blocks[g].hash_seed_term, dst[g], ROW_WORDS * 4);
    }

    // Hashes whose message still reaches the seed.
    for (size_t p = NONCE_SIZE - HASH_SIZE; p >= NONCE_SIZE - HASH_CAP + HASH_SIZE; p -= HASH_SIZE) {
        const size_t r = p / HASH_SIZE;
        for (size_t g = 0; g < G; ++g) {
            data[g] = row_at(area.rows[g], r);
            term[g] = (p % 64 == 32) ? blocks[g].hash_seed_term : blocks[g].seed_term;
            dst[g] = row_at(area.rows[g], r - 1);
        }
        hash_fast<G>(ctx, data, term, dst, uint32_t((NONCE_SIZE + 16 - p) / 64));
    }
    // Hashes over exactly the next 128 hashes.
    for (size_t r = (NONCE_SIZE - HASH_CAP) / HASH_SIZE; r >= 1; --r) {
        for (size_t g = 0; g < G; ++g) {
            data[g] = row_at(area.rows[g], r);
            term[g] = blocks[0].pad_term;
            dst[g] = row_at(area.rows[g], r - 1);
        }
        hash_fast<G>(ctx, data, term, dst, HASH_CAP / 64);
    }
    for (size_t g = 0; g < G; ++g) {
        data[g] = area.rows[g];
        term[g] = blocks[g].seed_term;
        dst[g] = area.final_row[g];
    }
    hash_fast<G>(ctx, data, term, dst, NONCE_SIZE / 64);

    for (size_t g = 0; g < G; ++g) {
        store_batch(buffer, buffer_nonces, first_slot + g * L, area.rows[g], area.final_row[g]);
    }
}

// Runs `batches` (< G) batches with that many in flight.
template <size_t G>
void generate_fewer_batches(size_t batches, const FastContext& unit_fast, const WorkArea& area,
                            FinalBlocks (&blocks)[BATCHES], uint8_t* buffer, size_t buffer_nonces, size_t first_slot,
                            uint64_t first_nonce) {
    if constexpr (G > 1) {
        if (batches == G - 1) {
            generate_batches<G - 1>(unit_fast, area, blocks, buffer, buffer_nonces, first_slot, first_nonce);
        } else {
            generate_fewer_batches<G - 1>(batches, unit_fast, area, blocks, buffer, buffer_nonces, first_slot,
                                          first_nonce);
        }
    }
}

// One nonce with the scalar streaming hash, for the remainder of a call.
// The seed follows the plain nonce so every message ending in it is one range.
void generate_single(const sph_shabal256_context& unit_32, uint8_t* work, uint8_t* buffer, size_t buffer_nonces,
                     size_t slot, uint64_t numeric_id, uint64_t nonce) {
    for (int i = 0; i < 8; ++i) {
        work[NONCE_SIZE + i] = uint8_t(numeric_id >> (56 - 8 * i));
        work[NONCE_SIZE + 8 + i] = uint8_t(nonce >> (56 - 8 * i));
    }
    constexpr size_t message_end = NONCE_SIZE + 16;
    sph_shabal256_context ctx;
    for (size_t p = NONCE_SIZE; p >= HASH_SIZE; p -= HASH_SIZE) {
        const size_t len = p >= NONCE_SIZE - HASH_CAP + HASH_SIZE ? message_end - p : HASH_CAP;
        std::memcpy(&ctx, &unit_32, sizeof ctx);
        sph_shabal256(&ctx, work + p, len);
        sph_shabal256_close(&ctx, work + p - HASH_SIZE);
    }
    uint8_t final_hash[HASH_SIZE];
    std::memcpy(&ctx, &unit_32, sizeof ctx);
    sph_shabal256(&ctx, work, message_end);
    sph_shabal256_close(&ctx, final_hash);
    for (size_t j = 0; j < NONCE_SIZE; ++j) work[j] ^= final_hash[j % HASH_SIZE];
    store_shuffled_nonce(work, buffer, buffer_nonces, slot);
}

struct UnitContexts {
    sph_shabal256_context& global_32;
    FullContext& full;
    FastContext& fast;
};

void init_unit(const UnitContexts& unit) {
    sph_shabal256_init(&unit.global_32);
    init_context(unit.full, 256);
    unit.fast = fast_context_of(unit.full);
}

void noncegen(const UnitContexts& unit, const char* unit_name, uint8_t* buffer, size_t buffer_nonces,
              uint64_t first_slot, uint64_t numeric_id, uint64_t start_nonce, uint64_t nonce_count) {
    const WorkArea area = allocate_work_area(unit_name);
    FinalBlocks blocks[BATCHES];
    for (FinalBlocks& b : blocks) build_final_blocks(b, numeric_id);

    uint64_t i = 0;
    for (; nonce_count - i >= BATCHES * L; i += BATCHES * L) {
        generate_batches<BATCHES>(unit.fast, area, blocks, buffer, buffer_nonces, first_slot + i, start_nonce + i);
    }
    if (const size_t batches = (nonce_count - i) / L; batches > 0) {
        generate_fewer_batches<BATCHES>(batches, unit.fast, area, blocks, buffer, buffer_nonces, first_slot + i,
                                        start_nonce + i);
        i += batches * L;
    }
    for (; i < nonce_count; ++i) {
        generate_single(unit.global_32, reinterpret_cast<uint8_t*>(area.rows[0]), buffer, buffer_nonces, first_slot + i,
                        numeric_id, start_nonce + i);
    }
    std::free(area.memory);
}

}  // namespace
}  // namespace kest

// The unit's private contexts (global_32, global_<bits>, global_<bits>_fast)
// and its external, suffixed entry points.
#define KEST_DEFINE_SIMD_UNIT(isa, bits)                                                                             \
    namespace kest {                                                                                                 \
    namespace {                                                                                                      \
    sph_shabal256_context global_32;                                                                                 \
    FullContext global_##bits;                                                                                       \
    FastContext global_##bits##_fast;                                                                                \
    const UnitContexts unit_contexts{global_32, global_##bits, global_##bits##_fast};                                \
    static_assert(L == mshabal_lanes_##isa && BATCHES == mshabal_batches_##isa);                                     \
    }                                                                                                                \
    void mshabal_init_##isa(FullContext* ctx, uint32_t out_size) { init_context(*ctx, out_size); }                   \
    void mshabal_compress_##isa(FullContext* ctx, const uint8_t (*lane_blocks)[64]) { compress(*ctx, lane_blocks); } \
    void mshabal_hash_fast_##isa(FastContext* ctx, const uint32_t* data, const uint32_t* term, uint32_t* dst,        \
                                 uint32_t block_count) {                                                             \
        const uint32_t* d[1] = {data};                                                                               \
        const uint32_t* t[1] = {term};                                                                               \
        uint32_t* o[1] = {dst};                                                                                      \
        hash_fast<1>(*ctx, d, t, o, block_count);                                                                    \
    }                                                                                                                \
    void mshabal_hash_fast_batches_##isa(FastContext* ctx, const uint32_t* const* data, const uint32_t* const* term, \
                                         uint32_t* const* dst, uint32_t block_count) {                               \
        const uint32_t* d[BATCHES];                                                                                  \
        const uint32_t* t[BATCHES];                                                                                  \
        uint32_t* o[BATCHES];                                                                                        \
        for (size_t g = 0; g < BATCHES; ++g) {                                                                       \
            d[g] = data[g];                                                                                          \
            t[g] = term[g];                                                                                          \
            o[g] = dst[g];                                                                                           \
        }                                                                                                            \
        hash_fast<BATCHES>(*ctx, d, t, o, block_count);                                                              \
    }                                                                                                                \
    void init_shabal_##isa() { init_unit(unit_contexts); }                                                           \
    void noncegen_##isa(uint8_t* buffer, size_t buffer_nonces, uint64_t first_slot, uint64_t numeric_id,             \
                        uint64_t start_nonce, uint64_t nonce_count) {                                                \
        noncegen(unit_contexts, #isa, buffer, buffer_nonces, first_slot, numeric_id, start_nonce, nonce_count);      \
    }                                                                                                                \
    }
