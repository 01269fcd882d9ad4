#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/shabal256.h"

namespace kest {
namespace {

std::string hex(const ShabalDigest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Term block for shabal256_fast: the message tail after the whole blocks, then 0x80.
ShabalBlock term_for(std::span<const uint8_t> message) {
    uint8_t last[64] = {};
    const size_t rest = message.size() % 64;
    // An empty message has no data pointer, and memcpy may not be given none.
    if (rest > 0) std::memcpy(last, message.data() + message.size() - rest, rest);
    last[rest] = 0x80;
    ShabalBlock t;
    std::memcpy(t.data(), last, 64);  // x86-64 is little-endian
    return t;
}

TEST(Shabal256, PublishedVectors) {
    EXPECT_EQ(hex(shabal256({})), "aec750d11feee9f16271922fbaf5a9be142f62019ef8d720f858940070889014");
    EXPECT_EQ(hex(shabal256(bytes_of("Testing"))), "10e237979a7233aa6a9377ff6a4b2541f890f67107fe0c89008fdd2c48e4cfe5");
    const std::vector<uint8_t> cc{0xcc};
    EXPECT_EQ(hex(shabal256(cc)), "f52e6a62fa8a0e0fcdea5e12800c3b4301a0bf8b0f897bbe7685cdc659fdd3f8");
}

// The initial values follow from two prefix blocks absorbed from a zero state
// with W = 2^64 - 1; recompute them with the streaming form's block step.
TEST(Shabal256, InitialValuesFollowFromThePrefixBlocks) {
    sph_shabal256_context ctx{};
    ctx.Whigh = ctx.Wlow = 0xFFFFFFFFu;
    uint8_t prefix[128];
    for (uint32_t u = 0; u < 32; ++u) {
        const uint32_t w = 256 + u;
        std::memcpy(prefix + 4 * u, &w, 4);
    }
    sph_shabal256(&ctx, prefix, sizeof prefix);
    EXPECT_EQ(ctx.Whigh, 0u);
    EXPECT_EQ(ctx.Wlow, 1u);
    EXPECT_EQ(ctx.A[0], 0x52F84552u);
    EXPECT_EQ(ctx.A[11], 0xEB21B74Au);
    EXPECT_EQ(ctx.B[0], 0xB555C6EEu);
    EXPECT_EQ(ctx.B[15], 0x55CB34A5u);
    EXPECT_EQ(ctx.C[0], 0xB405F031u);
    EXPECT_EQ(ctx.C[15], 0x9B491C60u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ctx.A[i], A_init_256[i]) << "A" << i;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ctx.B[i], B_init_256[i]) << "B" << i;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ctx.C[i], C_init_256[i]) << "C" << i;
}

TEST(Shabal256, FastAndStreamingAgree) {
    std::mt19937 rng(7);
    for (size_t len : {0, 16, 48, 64, 4096, 262160}) {
        std::vector<uint8_t> msg(len);
        for (auto& b : msg) b = uint8_t(rng());
        EXPECT_EQ(shabal256_fast(msg, term_for(msg)), shabal256(msg)) << "length " << len;
    }
}

// Only the whole blocks of `data` count; the caller's term carries the rest.
TEST(Shabal256, FastIgnoresTrailingPartialBlock) {
    std::vector<uint8_t> msg(32, 0xab);
    std::vector<uint8_t> other(32, 0x00);
    EXPECT_EQ(shabal256_fast(other, term_for(msg)), shabal256(msg));
}

TEST(Shabal256, StreamingIgnoresHowTheMessageIsSplit) {
    std::mt19937 rng(11);
    std::vector<uint8_t> msg(5000);
    for (auto& b : msg) b = uint8_t(rng());
    const ShabalDigest whole = shabal256(msg);

    sph_shabal256_context bytewise;
    sph_shabal256_init(&bytewise);
    for (uint8_t b : msg) sph_shabal256(&bytewise, &b, 1);
    ShabalDigest d;
    sph_shabal256_close(&bytewise, d.data());
    EXPECT_EQ(d, whole);

    for (int trial = 0; trial < 20; ++trial) {
        sph_shabal256_context ctx;
        sph_shabal256_init(&ctx);
        size_t pos = 0;
        while (pos < msg.size()) {
            const size_t piece = std::min<size_t>(rng() % 200, msg.size() - pos);
            sph_shabal256(&ctx, msg.data() + pos, piece);
            pos += piece;
        }
        sph_shabal256_close(&ctx, d.data());
        EXPECT_EQ(d, whole) << "trial " << trial;
    }
}

}  // namespace
}  // namespace kest
