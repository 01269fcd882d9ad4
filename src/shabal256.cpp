/*
 * Shabal-256 in two forms over the same state and block functions. shabal256_fast hashes whole
 * blocks and takes a final block its caller has already padded; the sph_ functions accept a
 * message in pieces of any length and pad it at the end. Both absorb each 64-byte block with
 * block_step and end with finalise, after which half of B is the digest. A context must go through
 * init, then any number of updates, then close.
 */
#include "shabal256.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kest {

// These three tables and a block counter of 1 are the start state. init_state and
// sph_shabal256_init must load the same values, or the two forms would give different digests.
const uint32_t A_init_256[12] = {
    0x52F84552, 0xE54B7999, 0x2D8EE3EC, 0xB9645191, 0xE0078B86, 0xBB7C44C9,
    0xD2B5C1CA, 0xB0D2EB8C, 0x14CE5A45, 0x22AF50DC, 0xEFFDBC6B, 0xEB21B74A};
const uint32_t B_init_256[16] = {
    0xB555C6EE, 0x3E710596, 0xA72A652F, 0x9301515F, 0xDA28C1FA, 0x696FD868,
    0x9CB6BF72, 0x0AFE4002, 0xA6E03615, 0x5138C1D4, 0xBE216306, 0xB38B8890,
    0x3EA8B96B, 0x3299ACE4, 0x30924DD4, 0x55CB34A5};
const uint32_t C_init_256[16] = {
    0xB405F031, 0xC4233EBA, 0xB3733979, 0xC0DD9D55, 0xC51C28AE, 0xA327B8E1,
    0x56C56167, 0xED614433, 0x88B59D60, 0x60E2CEBA, 0x758B4B8B, 0x83E82A7F,
    0xBC968828, 0xE6E00BF7, 0xBA839E55, 0x9B491C60};

namespace {

// n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit word.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
inline uint32_t load_le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The state lives in these locals; every index below is a compile-time
// constant after unrolling, so the compiler keeps the words in registers.
struct State {
    uint32_t A[12], B[16], C[16];
    uint32_t Whigh, Wlow;
};

// One step updates one word of A and then one of B, which already uses the new A word. A has 12
// words against 16 steps a pass, so its index runs on across passes: J = 1, I = 0 gives k = 16, a
// = 4 and b = 3, the word written one step earlier.
template <int I, int J>
inline void perm_elt(State& s, const uint32_t* M) {
    constexpr int k = 16 * J + I;
    constexpr int a = k % 12;
    constexpr int b = (k + 11) % 12;
    s.A[a] = ((s.A[a] ^ (rotl(s.A[b], 15) * 5u) ^ s.C[(8 - I + 16) % 16]) * 3u) ^
             s.B[(I + 13) % 16] ^ (s.B[(I + 9) % 16] & ~s.B[(I + 6) % 16]) ^ M[I];
    s.B[I] = ~(rotl(s.B[I], 1) ^ s.A[a]);
}

template <int J, int... I>
inline void perm_pass(State& s, const uint32_t* M, std::integer_sequence<int, I...>) {
    (perm_elt<I, J>(s, M), ...);
}

template <int... T>
inline void add_c(State& s, std::integer_sequence<int, T...>) {
    ((s.A[11 - (T % 12)] += s.C[((6 - T) % 16 + 16) % 16]), ...);
}

inline void apply_p(State& s, const uint32_t* M) {
    for (int i = 0; i < 16; ++i) s.B[i] = rotl(s.B[i], 17);
    perm_pass<0>(s, M, std::make_integer_sequence<int, 16>{});
    perm_pass<1>(s, M, std::make_integer_sequence<int, 16>{});
    perm_pass<2>(s, M, std::make_integer_sequence<int, 16>{});
    add_c(s, std::make_integer_sequence<int, 36>{});
}

inline void xor_w(State& s) {
    s.A[0] ^= s.Wlow;
    s.A[1] ^= s.Whigh;
}

inline void swap_bc(State& s) {
    for (int i = 0; i < 16; ++i) std::swap(s.B[i], s.C[i]);
}

inline void incr_w(State& s) {
    // The counter is 64 bits in two words; the carry is due just when the low word wraps to 0.
    if (++s.Wlow == 0) ++s.Whigh;
}

// The message is added to B before the permutation and subtracted from C after it, both before the
// swap exchanges their roles.
inline void block_step(State& s, const uint32_t* M) {
    for (int i = 0; i < 16; ++i) s.B[i] += M[i];
    xor_w(s);
    apply_p(s, M);
    for (int i = 0; i < 16; ++i) s.C[i] -= M[i];
    swap_bc(s);
    incr_w(s);
}

// Unlike block_step, this neither subtracts the block from C nor advances the counter: all four
// permutations use the same counter value and the same block.
inline void finalise(State& s, const uint32_t* F) {
    for (int i = 0; i < 16; ++i) s.B[i] += F[i];
    xor_w(s);
    apply_p(s, F);
    for (int r = 0; r < 3; ++r) {
        swap_bc(s);
        xor_w(s);
        apply_p(s, F);
    }
}

inline void load_block(uint32_t* M, const uint8_t* p) {
    for (int i = 0; i < 16; ++i) M[i] = load_le(p + 4 * i);
}

inline void init_state(State& s) {
    std::memcpy(s.A, A_init_256, sizeof s.A);
    std::memcpy(s.B, B_init_256, sizeof s.B);
    std::memcpy(s.C, C_init_256, sizeof s.C);
    s.Whigh = 0;
    s.Wlow = 1;
}

inline void digest_of(const State& s, uint8_t* dst) {
    for (int i = 0; i < 8; ++i) store_le(dst + 4 * i, s.B[8 + i]);
}

// Copies the chaining words and counter only; the pending bytes in buf and their count ptr stay
// with the caller.
void load_state(State& s, const sph_shabal256_context* ctx) {
    std::memcpy(s.A, ctx->A, sizeof s.A);
    std::memcpy(s.B, ctx->B, sizeof s.B);
    std::memcpy(s.C, ctx->C, sizeof s.C);
    s.Whigh = ctx->Whigh;
    s.Wlow = ctx->Wlow;
}

void save_state(const State& s, sph_shabal256_context* ctx) {
    std::memcpy(ctx->A, s.A, sizeof s.A);
    std::memcpy(ctx->B, s.B, sizeof s.B);
    std::memcpy(ctx->C, s.C, sizeof s.C);
    ctx->Whigh = s.Whigh;
    ctx->Wlow = s.Wlow;
}

}  // namespace

// Bytes after the last whole block are ignored. For 96 bytes of data one block is absorbed, and
// term must hold the other 32, the 0x80 and the zeros. Empty data goes straight to finalise.
ShabalDigest shabal256_fast(std::span<const uint8_t> data, const ShabalBlock& term) {
    State s;
    init_state(s);
    const size_t blocks = data.size() / 64;
    const uint8_t* p = data.data();
    uint32_t M[16];
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        load_block(M, p);
        block_step(s, M);
    }
    finalise(s, term.data());
    ShabalDigest out;
    digest_of(s, out.data());
    return out;
}

void sph_shabal256_init(sph_shabal256_context* ctx) {
    std::memcpy(ctx->A, A_init_256, sizeof ctx->A);
    std::memcpy(ctx->B, B_init_256, sizeof ctx->B);
    std::memcpy(ctx->C, C_init_256, sizeof ctx->C);
    ctx->Whigh = 0;
    ctx->Wlow = 1;
    ctx->ptr = 0;
}

// Keeps ptr below 64 between calls. With 40 bytes pending and 100 new ones, 24 complete the first
// block, 64 are absorbed directly and 12 remain in buf.
void sph_shabal256(sph_shabal256_context* ctx, const void* data, size_t len) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    if (len == 0) return;
    State s;
    load_state(s, ctx);
    uint32_t M[16];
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
        block_step(s, M);
        ctx->ptr = 0;
    }
    // Whole blocks straight from the caller's data.
    for (; len >= 64; in += 64, len -= 64) {
        load_block(M, in);
        block_step(s, M);
    }
    std::memcpy(ctx->buf, in, len);
    ctx->ptr = len;
    save_state(s, ctx);
}

// Since ptr is at most 63, the 0x80 always fits; a message of whole blocks, or an empty one, gets
// a block of padding alone. dst receives 32 bytes. The context is left unchanged, so a new message
// needs init first.
void sph_shabal256_close(sph_shabal256_context* ctx, void* dst) {
    uint8_t last[64] = {};
    std::memcpy(last, ctx->buf, ctx->ptr);
    last[ctx->ptr] = 0x80;
    uint32_t F[16];
    load_block(F, last);
    State s;
    load_state(s, ctx);
    finalise(s, F);
    digest_of(s, static_cast<uint8_t*>(dst));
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
