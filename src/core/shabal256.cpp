/*
 * Hashes byte messages with Shabal-256 over a state of twelve A, sixteen B and sixteen C words
 * plus a block counter W. The one-shot entry points run one or two lanes from the initial state
 * through the whole blocks to a final block the caller has already padded. The streaming entry
 * points keep the state in a context between calls, hold back incomplete blocks and build the
 * padding at close. Both share the same block step and finalisation, so the context is copied into
 * a local one-lane state before hashing and written back after absorbing.
 */
#include "core/shabal256.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kest {

// A namespace-scope const has internal linkage by default; the extern declarations in the header,
// included above, are what let other units link to these tables.
const uint32_t A_init_256[12] = {0x52F84552, 0xE54B7999, 0x2D8EE3EC, 0xB9645191, 0xE0078B86, 0xBB7C44C9,
                                 0xD2B5C1CA, 0xB0D2EB8C, 0x14CE5A45, 0x22AF50DC, 0xEFFDBC6B, 0xEB21B74A};
const uint32_t B_init_256[16] = {0xB555C6EE, 0x3E710596, 0xA72A652F, 0x9301515F, 0xDA28C1FA, 0x696FD868,
                                 0x9CB6BF72, 0x0AFE4002, 0xA6E03615, 0x5138C1D4, 0xBE216306, 0xB38B8890,
                                 0x3EA8B96B, 0x3299ACE4, 0x30924DD4, 0x55CB34A5};
const uint32_t C_init_256[16] = {0xB405F031, 0xC4233EBA, 0xB3733979, 0xC0DD9D55, 0xC51C28AE, 0xA327B8E1,
                                 0x56C56167, 0xED614433, 0x88B59D60, 0x60E2CEBA, 0x758B4B8B, 0x83E82A7F,
                                 0xBC968828, 0xE6E00BF7, 0xBA839E55, 0x9B491C60};

namespace {

// Needs n from 1 to 31: with 0 the right shift would be by 32, which is undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The casts come before the shifts because a byte promotes to signed int, where shifting a high
// byte by 24 could overflow.
inline uint32_t load_le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The state of N independent hashes that step in lockstep (same block
// count): word w of lane l is X[w][l]. Two lanes give the out-of-order core two
// independent dependency chains; each lane alone is latency-bound.
template <size_t N>
struct State {
    uint32_t A[12][N], B[16][N], C[16][N];
    uint32_t Whigh, Wlow;
};

// One message block per lane.
template <size_t N>
using Blocks = std::array<const uint32_t*, N>;

// Forced inline: the permutation's word indices become constants and the
// state stays in one local frame.
#define KEST_INLINE [[gnu::always_inline]] inline

template <int I, int J, size_t N>
KEST_INLINE void perm_elt(State<N>& s, const Blocks<N>& M) {
    constexpr int k = 16 * J + I;
    constexpr int a = k % 12;
    constexpr int b = (k + 11) % 12;
    for (size_t l = 0; l < N; ++l) {
        // Grouped so that only the rotate, x5, one xor, x3 and one xor wait
        // for the previous step's A word; the rest is ready beforehand.
        const uint32_t early = s.A[a][l] ^ s.C[(8 - I + 16) % 16][l];
        const uint32_t late = s.B[(I + 13) % 16][l] ^ (s.B[(I + 9) % 16][l] & ~s.B[(I + 6) % 16][l]) ^ M[l][I];
        s.A[a][l] = (((rotl(s.A[b][l], 15) * 5u) ^ early) * 3u) ^ late;
        s.B[I][l] = ~(rotl(s.B[I][l], 1) ^ s.A[a][l]);
    }
}

// The comma fold evaluates left to right, which keeps the sixteen steps in order.
template <int J, size_t N, int... I>
KEST_INLINE void perm_pass(State<N>& s, const Blocks<N>& M, std::integer_sequence<int, I...>) {
    (perm_elt<I, J>(s, M), ...);
}

// Each A word receives three C words over the 36 additions. The remainder of a negative number is
// negative in C++, hence the second + 16 and % 16: T = 7 gives 6 - 7 = -1, then 15, so A[4] gains
// C[15]. Lanes 0 and 1 are written out by hand, so N can be at most 2.
template <size_t N, int... T>
KEST_INLINE void add_c(State<N>& s, std::integer_sequence<int, T...>) {
    ((s.A[11 - (T % 12)][0] += s.C[((6 - T) % 16 + 16) % 16][0]), ...);
    if constexpr (N > 1) ((s.A[11 - (T % 12)][1] += s.C[((6 - T) % 16 + 16) % 16][1]), ...);
}

template <size_t N>
KEST_INLINE void apply_p(State<N>& s, const Blocks<N>& M) {
    for (int i = 0; i < 16; ++i) {
        for (size_t l = 0; l < N; ++l) s.B[i][l] = rotl(s.B[i][l], 17);
    }
    // The passes make 48 steps: each A word changes four times and each B word three times. C is
    // only read here and enters A afterwards.
    perm_pass<0>(s, M, std::make_integer_sequence<int, 16>{});
    perm_pass<1>(s, M, std::make_integer_sequence<int, 16>{});
    perm_pass<2>(s, M, std::make_integer_sequence<int, 16>{});
    add_c(s, std::make_integer_sequence<int, 36>{});
}

// One counter serves all lanes because they always have absorbed the same number of blocks.
template <size_t N>
KEST_INLINE void xor_w(State<N>& s) {
    for (size_t l = 0; l < N; ++l) {
        s.A[0][l] ^= s.Wlow;
        s.A[1][l] ^= s.Whigh;
    }
}

template <size_t N>
KEST_INLINE void swap_bc(State<N>& s) {
    for (int i = 0; i < 16; ++i) {
        for (size_t l = 0; l < N; ++l) std::swap(s.B[i][l], s.C[i][l]);
    }
}

template <size_t N>
KEST_INLINE void incr_w(State<N>& s) {
    // Wlow wrapping to zero carries into Whigh, making a 64-bit block counter.
    if (++s.Wlow == 0) ++s.Whigh;
}

// The message is added to B before the permutation and subtracted from C after it, and only then
// do B and C swap. The counter moves last, so the permutation sees the current block's own number.
template <size_t N>
KEST_INLINE void block_step(State<N>& s, const Blocks<N>& M) {
    for (int i = 0; i < 16; ++i) {
        for (size_t l = 0; l < N; ++l) s.B[i][l] += M[l][i];
    }
    xor_w(s);
    apply_p(s, M);
    for (int i = 0; i < 16; ++i) {
        for (size_t l = 0; l < N; ++l) s.C[i][l] -= M[l][i];
    }
    swap_bc(s);
    incr_w(s);
}

// Unlike a block step, this neither subtracts the block from C nor advances the counter: all four
// permutations use the same block and W. After one whole block, W is 2 throughout. Each extra
// round swaps first, so the last permutation's result stays in B, where digest_of reads it.
template <size_t N>
KEST_INLINE void finalise(State<N>& s, const Blocks<N>& F) {
    for (int i = 0; i < 16; ++i) {
        for (size_t l = 0; l < N; ++l) s.B[i][l] += F[l][i];
    }
    xor_w(s);
    apply_p(s, F);
    for (int r = 0; r < 3; ++r) {
        swap_bc(s);
        xor_w(s);
        apply_p(s, F);
    }
}

inline void load_block(uint32_t* M, const uint8_t* p) {
    for (size_t i = 0; i < 16; ++i) M[i] = load_le(p + 4 * i);
}

template <size_t N>
void init_state(State<N>& s) {
    for (size_t l = 0; l < N; ++l) {
        for (int i = 0; i < 12; ++i) s.A[i][l] = A_init_256[i];
        for (int i = 0; i < 16; ++i) s.B[i][l] = B_init_256[i];
        for (int i = 0; i < 16; ++i) s.C[i][l] = C_init_256[i];
    }
    s.Whigh = 0;
    // The constants already include the prefix blocks, so the first message block is number 1.
    s.Wlow = 1;
}

template <size_t N>
void digest_of(const State<N>& s, size_t lane, uint8_t* dst) {
    // The digest is the upper half of B, words 8 to 15, giving 32 bytes.
    for (size_t i = 0; i < 8; ++i) store_le(dst + 4 * i, s.B[8 + i][lane]);
}

// Copies only the hash state; the pending bytes and their count stay in the context.
void load_state(State<1>& s, const sph_shabal256_context* ctx) {
    for (int i = 0; i < 12; ++i) s.A[i][0] = ctx->A[i];
    for (int i = 0; i < 16; ++i) s.B[i][0] = ctx->B[i];
    for (int i = 0; i < 16; ++i) s.C[i][0] = ctx->C[i];
    s.Whigh = ctx->Whigh;
    s.Wlow = ctx->Wlow;
}

void save_state(const State<1>& s, sph_shabal256_context* ctx) {
    for (int i = 0; i < 12; ++i) ctx->A[i] = s.A[i][0];
    for (int i = 0; i < 16; ++i) ctx->B[i] = s.B[i][0];
    for (int i = 0; i < 16; ++i) ctx->C[i] = s.C[i][0];
    ctx->Whigh = s.Whigh;
    ctx->Wlow = s.Wlow;
}

// Absorbs `blocks` whole blocks per lane, then finalises with each lane's term.
template <size_t N>
void hash_lanes(const std::array<const uint8_t*, N>& data, size_t blocks, const Blocks<N>& terms,
                std::array<uint8_t*, N> out) {
    State<N> s;
    init_state(s);
    uint32_t words[N][16];
    Blocks<N> M;
    // M points at words for the whole loop, so refilling words is enough to present the next
    // block.
    for (size_t l = 0; l < N; ++l) M[l] = words[l];
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t l = 0; l < N; ++l) load_block(words[l], data[l] + 64 * b);
        block_step(s, M);
    }
    finalise(s, terms);
    for (size_t l = 0; l < N; ++l) digest_of(s, l, out[l]);
}

}  // namespace

ShabalDigest shabal256_fast(std::span<const uint8_t> data, const ShabalBlock& term) {
    ShabalDigest out;
    hash_lanes<1>({data.data()}, data.size() / 64, {term.data()}, {out.data()});
    return out;
}

void shabal256_fast_x2(std::span<const uint8_t> data0, const ShabalBlock& term0, std::span<const uint8_t> data1,
                       const ShabalBlock& term1, ShabalDigest& out0, ShabalDigest& out1) {
    // The block count comes from data0 alone, so data1 must hold at least as many whole blocks.
    hash_lanes<2>({data0.data(), data1.data()}, data0.size() / 64, {term0.data(), term1.data()},
                  {out0.data(), out1.data()});
}

void sph_shabal256_init(sph_shabal256_context* ctx) {
    std::memcpy(ctx->A, A_init_256, sizeof ctx->A);
    std::memcpy(ctx->B, B_init_256, sizeof ctx->B);
    std::memcpy(ctx->C, C_init_256, sizeof ctx->C);
    ctx->Whigh = 0;
    ctx->Wlow = 1;
    ctx->ptr = 0;
}

// Between calls ptr stays in 0..63, since a full buffer is hashed at once. With 60 bytes pending
// and 100 arriving, 4 complete the buffer, 64 are hashed directly and 32 are left pending.
void sph_shabal256(sph_shabal256_context* ctx, const void* data, size_t len) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    if (len == 0) return;
    State<1> s;
    load_state(s, ctx);
    uint32_t M[16];
    const Blocks<1> blocks{M};
    // Top up a pending partial block first.
    if (ctx->ptr > 0) {
        const size_t take = std::min(len, size_t{64} - ctx->ptr);
        std::memcpy(ctx->buf + ctx->ptr, in, take);
        ctx->ptr += take;
        in += take;
        len -= take;
        if (ctx->ptr < 64) {
            save_state(s, ctx);
            return;
        }
        load_block(M, ctx->buf);
        block_step(s, blocks);
        ctx->ptr = 0;
    }
    // Whole blocks straight from the caller's data.
    for (; len >= 64; in += 64, len -= 64) {
        load_block(M, in);
        block_step(s, blocks);
    }
    std::memcpy(ctx->buf, in, len);
    ctx->ptr = len;
    save_state(s, ctx);
}

void sph_shabal256_close(sph_shabal256_context* ctx, void* dst) {
    uint8_t last[64] = {};
    std::memcpy(last, ctx->buf, ctx->ptr);
    // ptr is at most 63, so the padding byte always fits. A message of whole blocks, or an empty
    // one, gets a final block of just 0x80 and zeros.
    last[ctx->ptr] = 0x80;
    uint32_t F[16];
    load_block(F, last);
    State<1> s;
    load_state(s, ctx);
    finalise(s, Blocks<1>{F});
    digest_of(s, 0, static_cast<uint8_t*>(dst));
}

ShabalDigest shabal256(std::span<const uint8_t> message) {
    sph_shabal256_context ctx;
    sph_shabal256_init(&ctx);
    sph_shabal256(&ctx, message.data(), message.size());
    ShabalDigest out;
    sph_shabal256_close(&ctx, out.data());
    return out;
}

}  // namespace kest
