/*
 * These tests hold the four vector units to the scalar Shabal-256 and nonce code, which serves as
 * the reference. The typed tests first check the start state and the hash in each lane, then
 * several batches hashed in one call, and last whole nonce buffers, so that a failure in an early
 * group explains failures in the later ones. Lane data is interleaved: word w of lane k lies at w
 * * lanes + k. Nonce buffers are filled with guard bytes beforehand, so a write outside the
 * requested slots shows as a difference. The remaining tests cover the choice of a unit through
 * KEST_SIMD and the call that dispatches to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/simd.h"
#include "common/error.h"
#include "core/simd/mshabal.h"
#include "core/simd/noncegen_simd.h"
#include "core/poc_hashing.h"
#include "core/shabal256.h"
#include "core/simd/simd_units.h"
#include "reference_files.h"

namespace kest {
namespace {

// ---- The units under test ----

using simd_units::Avx;
using simd_units::Avx2;
using simd_units::Avx512f;
using simd_units::Sse2;

// GoogleTest calls GetName with the type's index and puts the result in the test's name, so a
// failure shows the unit instead of a bare number.
struct UnitName {
    template <typename Unit>
    static std::string GetName(int) {
        return Unit::name;
    }
};

template <typename Unit>
class SimdUnit : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp returns at once and keeps the test body from running, so no instruction
        // the processor lacks is reached.
        if (!simd_supported(Unit::ext)) {
            GTEST_SKIP() << "this processor (or its operating system) does not support " << Unit::name;
        }
        // Runs before each test body, so the tests may call the unit's routines without preparing
        // anything themselves.
        Unit::init_unit();
    }
};

using Units = ::testing::Types<Sse2, Avx, Avx2, Avx512f>;
TYPED_TEST_SUITE(SimdUnit, Units, UnitName);

// ---- Multi-lane Shabal-256 ----

// 64-byte aligned words, as the block routines require.
struct AlignedWords {
    // The 16 spare words are 64 bytes. Rounding the start up skips at most 63 of them, so n words
    // still fit behind the aligned address.
    explicit AlignedWords(size_t n) : words(n + 16) {}
    uint32_t* data() {
        auto p = reinterpret_cast<uintptr_t>(words.data());
        // Adding 63 and clearing the low six bits rounds up to a multiple of 64: 0x1010 becomes
        // 0x1040, and an address that is already aligned stays as it is.
        return reinterpret_cast<uint32_t*>((p + 63) & ~uintptr_t{63});
    }
    std::vector<uint32_t> words;
};

// Lane k's digest from an interleaved row, as bytes.
ShabalDigest lane_digest(const uint32_t* row, size_t lanes, size_t k) {
    ShabalDigest d;
    for (size_t w = 0; w < 8; ++w) {
        // With 4 lanes, word 2 of lane 1 is at index 2 * 4 + 1 = 9.
        const uint32_t word = row[w * lanes + k];
        std::memcpy(d.data() + 4 * w, &word, 4);
    }
    return d;
}

// Lane k's message: its words of `blocks` interleaved blocks, as bytes.
std::vector<uint8_t> lane_message(const uint32_t* data, size_t lanes, size_t k, size_t blocks) {
    std::vector<uint8_t> bytes(blocks * 64);
    for (size_t i = 0; i < blocks * 16; ++i) {
        // i runs on across block borders, as the blocks follow each other without a gap. With 8
        // lanes, word 2 of block 1 in lane 3 has i = 18 and lies at 18 * 8 + 3 = 147.
        std::memcpy(bytes.data() + 4 * i, &data[i * lanes + k], 4);
    }
    return bytes;
}

// Copies words rather than bytes, because shabal256_fast takes its term block as words.
ShabalBlock lane_block(const uint32_t* block, size_t lanes, size_t k) {
    ShabalBlock b;
    for (size_t w = 0; w < 16; ++w) b[w] = block[w * lanes + k];
    return b;
}

// n counts words, not bytes. The fixed seed gives the same data in every run, so a failure can be
// repeated.
void fill_random(uint32_t* words, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) words[i] = rng();
}

TYPED_TEST(SimdUnit, InitDerivesThePublishedInitialStateInEveryLane) {
    constexpr size_t L = TypeParam::lanes;
    typename TypeParam::Context ctx;
    // The pattern makes a field that init leaves unwritten differ from its expected value; zeroed
    // memory could hide a forgotten Whigh or ptr.
    std::memset(&ctx, 0xA5, sizeof ctx);
    TypeParam::init(&ctx);
    for (size_t k = 0; k < L; ++k) {
        for (size_t i = 0; i < 12; ++i) EXPECT_EQ(ctx.A[i * L + k], A_init_256[i]) << "A" << i;
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(ctx.B[i * L + k], B_init_256[i]) << "B" << i;
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(ctx.C[i * L + k], C_init_256[i]) << "C" << i;
    }
    EXPECT_EQ(ctx.Whigh, 0u);
    // The counter starts at 2^64 - 1 for the first prefix block and is 0 for the second, so the
    // first message block finds 1.
    EXPECT_EQ(ctx.Wlow, 1u);
    EXPECT_EQ(ctx.ptr, 0u);
    EXPECT_EQ(ctx.out_size, 256u);
}

// Every lane is an independent Shabal-256; one context copy serves call after
// call because the counter goes back to 1 and the state is never written.
TYPED_TEST(SimdUnit, HashFastMatchesScalarInEveryLaneCallAfterCall) {
    constexpr size_t L = TypeParam::lanes;
    typename TypeParam::Context full;
    TypeParam::init(&full);
    const auto fresh = fast_context_of(full);

    // The largest count in the loop below; each smaller count reads the front of the same data.
    constexpr size_t max_blocks = 65;
    AlignedWords data(max_blocks * 16 * L), term(16 * L), dst(8 * L), fresh_dst(8 * L);
    fill_random(data.data(), max_blocks * 16 * L, 1);
    fill_random(term.data(), 16 * L, 2);

    auto reused = fresh;
    // The counts go up and down so that anything a long call leaves behind would spoil the shorter
    // one after it. With 0 blocks only the term block is hashed.
    for (uint32_t blocks : {0u, 1u, 64u, 3u, 65u}) {
        TypeParam::hash_fast(&reused, data.data(), term.data(), dst.data(), blocks);
        auto copy = fresh;
        TypeParam::hash_fast(&copy, data.data(), term.data(), fresh_dst.data(), blocks);
        EXPECT_EQ(0, std::memcmp(dst.data(), fresh_dst.data(), 32 * L)) << blocks << " blocks";
        for (size_t k = 0; k < L; ++k) {
            // For 0 blocks the message is empty and the scalar hash also works on the term alone.
            const auto message = lane_message(data.data(), L, k, blocks);
            EXPECT_EQ(lane_digest(dst.data(), L, k), shabal256_fast(message, lane_block(term.data(), L, k)))
                << "lane " << k << ", " << blocks << " blocks";
        }
    }
    EXPECT_EQ(reused.Whigh, 0u);
    EXPECT_EQ(reused.Wlow, 1u);
    // sizeof covers the whole array, so a change in a single lane is found.
    EXPECT_EQ(0, std::memcmp(reused.A, fresh.A, sizeof fresh.A)) << "A changed";
    EXPECT_EQ(0, std::memcmp(reused.B, fresh.B, sizeof fresh.B)) << "B changed";
    EXPECT_EQ(0, std::memcmp(reused.C, fresh.C, sizeof fresh.C)) << "C changed";
}

// Batches in flight in one stream must not leak into each other.
TYPED_TEST(SimdUnit, HashFastBatchesEqualSingleBatchCalls) {
    constexpr size_t L = TypeParam::lanes;
    constexpr size_t G = TypeParam::batches;
    constexpr uint32_t blocks = 5;
    typename TypeParam::Context full;
    TypeParam::init(&full);
    const auto fresh = fast_context_of(full);

    AlignedWords data(G * blocks * 16 * L), terms(G * 16 * L), out(G * 8 * L), single(8 * L);
    fill_random(data.data(), G * blocks * 16 * L, 3);
    fill_random(terms.data(), G * 16 * L, 4);
    const uint32_t* data_of[G];
    const uint32_t* term_of[G];
    uint32_t* dst_of[G];
    // Each batch gets its own stretch of each buffer. With 8 lanes, batch 1 starts at data word 5
    // * 16 * 8 = 640, term word 128 and digest word 64.
    for (size_t g = 0; g < G; ++g) {
        data_of[g] = data.data() + g * blocks * 16 * L;
        term_of[g] = terms.data() + g * 16 * L;
        dst_of[g] = out.data() + g * 8 * L;
    }
    auto ctx = fresh;
    TypeParam::hash_fast_batches(&ctx, data_of, term_of, dst_of, blocks);
    // The batches share one context, and the counter must be back at 1 after the call, as it is
    // after hash_fast.
    EXPECT_EQ(ctx.Wlow, 1u);
    for (size_t g = 0; g < G; ++g) {
        auto copy = fresh;
        // hash_fast is compared with the scalar hash in the test above, so agreement with it ties
        // the batched form to the scalar one too.
        TypeParam::hash_fast(&copy, data_of[g], term_of[g], single.data(), blocks);
        EXPECT_EQ(0, std::memcmp(dst_of[g], single.data(), 32 * L)) << "batch " << g;
    }
}

// ---- Nonce generation against the scalar reference ----

constexpr uint8_t kGuard = 0x5a;

// Stored scoops of single nonces from noncegen_scalar, read from the suite's
// reference files or computed once per (id, nonce) in this process: the
// reference costs ~50 ms per nonce.
const std::vector<uint8_t>& scalar_nonce(uint64_t id, uint64_t nonce) {
    // The map has no lock, so calls must come from one thread. Later insertions do not move its
    // elements, which keeps references returned earlier valid.
    static std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> cache;
    auto [it, inserted] = cache.try_emplace({id, nonce});
    if (inserted) {
        it->second.resize(NONCE_SIZE);
        if (!testing::read_reference_nonces(it->second, id, nonce, 1)) {
            noncegen_scalar(it->second.data(), NONCE_SIZE, 0, id, nonce, 1);
        }
    }
    return it->second;
}

// Guard slots around [first_slot, first_slot + count), which hold the scalar
// generator's nonces start .. start + count - 1.
std::vector<uint8_t> expected_buffer(size_t buffer_nonces, size_t first_slot, uint64_t id, uint64_t start,
                                     uint64_t count) {
    // Slots that are not overwritten below keep the guard byte, which is what the generator under
    // test must leave there.
    std::vector<uint8_t> buffer(buffer_nonces * NONCE_SIZE, kGuard);
    for (uint64_t i = 0; i < count; ++i) {
        const auto& nonce = scalar_nonce(id, start + i);
        for (size_t s = 0; s < NUM_SCOOPS; ++s) {
            // A buffer holds scoop 0 of all its slots, then scoop 1 of all, and so on. With 6
            // slots, first_slot 3, i = 1 and s = 2, the piece is 2 * 6 + 3 + 1 = 16, at byte 1024.
            std::memcpy(&buffer[(s * buffer_nonces + first_slot + i) * SCOOP_SIZE], &nonce[s * SCOOP_SIZE], SCOOP_SIZE);
        }
    }
    return buffer;
}

// Where two buffers first differ, in slots and scoops.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, size_t buffer_nonces) {
    // Both buffers must have the same size. With 6 slots, byte 1030 is in piece 16, which is slot
    // 4, scoop 2, byte 6.
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            const size_t piece = i / SCOOP_SIZE;
            return "first difference in slot " + std::to_string(piece % buffer_nonces) + ", scoop " +
                   std::to_string(piece / buffer_nonces) + ", byte " + std::to_string(i % SCOOP_SIZE);
        }
    }
    return "buffers equal";
}

template <typename Unit>
void expect_same_as_scalar(uint64_t id, uint64_t start, uint64_t count) {
    // Three guard slots lie before the nonces and two after them. For count 0 the buffer is guards
    // only and must come back unchanged.
    const size_t first_slot = 3;
    const size_t buffer_nonces = first_slot + count + 2;
    std::vector<uint8_t> buffer(buffer_nonces * NONCE_SIZE, kGuard);
    Unit::generate(buffer.data(), buffer_nonces, first_slot, id, start, count);
    const auto expected = expected_buffer(buffer_nonces, first_slot, id, start, count);
    EXPECT_TRUE(buffer == expected) << Unit::name << ", id " << id << ", start " << start << ", count " << count << ": "
                                    << first_difference(buffer, expected, buffer_nonces);
}

// Counts that reach every path of a call: nothing, single nonces only, whole
// batches with every number of batches in flight, and each with a remainder.
template <typename Unit>
std::vector<uint64_t> interesting_counts() {
    constexpr uint64_t L = Unit::lanes;
    constexpr uint64_t G = Unit::batches;
    // With 8 lanes and 2 batches, for example, these are 0, 1, 7, 8, 11 and 17, and the line below
    // adds 15, 16, 17 and 31. With one batch, G * L - 1 and G * L would only repeat L - 1 and L.
    std::vector<uint64_t> counts = {0, 1, L - 1, L, L + 3, 2 * L + 1};
    if (G > 1) {
        for (uint64_t c : {G * L - 1, G * L, G * L + 1, 2 * G * L - 1}) counts.push_back(c);
    }
    return counts;
}

TYPED_TEST(SimdUnit, FillsTheSameBytesAsScalarForEveryMixOfBatches) {
    for (uint64_t count : interesting_counts<TypeParam>()) {
        expect_same_as_scalar<TypeParam>(0x0123456789ABCDEFull, 1000, count);
    }
}

// The wrap falls inside the first batch, and a whole group of batches plus
// one single nonce follow.
TYPED_TEST(SimdUnit, FillsTheSameBytesAsScalarAcrossTheNonceWrap) {
    // The start leaves three nonces, 2^64 - 3 to 2^64 - 1, before the count goes on at 0.
    // expected_buffer wraps the same way, as its sum is unsigned.
    const uint64_t count = TypeParam::batches * TypeParam::lanes + 1;
    expect_same_as_scalar<TypeParam>(std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 2,
                                     count);
}

// ---- Choosing a unit ----

class KestSimdVariable : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because setenv may invalidate the pointer. An unset variable leaves
        // the optional empty, which differs from one set to "".
        if (const char* v = std::getenv("KEST_SIMD")) saved_ = v;
    }
    // The environment belongs to the whole process, so it is put back for the tests that follow.
    void TearDown() override {
        if (saved_) {
            setenv("KEST_SIMD", saved_->c_str(), 1);
        } else {
            unsetenv("KEST_SIMD");
        }
    }
    // Asks from the widest unit down. SSE2 needs no question, as it is part of x86-64.
    static SimdExtension best() {
        for (auto ext : {SimdExtension::AVX512f, SimdExtension::AVX2, SimdExtension::AVX}) {
            if (simd_supported(ext)) return ext;
        }
        return SimdExtension::SSE2;
    }
    std::optional<std::string> saved_;
};

TEST_F(KestSimdVariable, UnsetOrEmptyGivesTheBestSupportedUnit) {
    unsetenv("KEST_SIMD");
    EXPECT_EQ(init_simd(), best());
    setenv("KEST_SIMD", "", 1);
    EXPECT_EQ(init_simd(), best());
}

TEST_F(KestSimdVariable, CapsTheChoiceButNeverRaisesIt) {
    struct Case {
        const char* value;
        SimdExtension cap;
    };
    for (const Case c :
         {Case{"avx512f", SimdExtension::AVX512f}, Case{"AVX2", SimdExtension::AVX2}, Case{"avx", SimdExtension::AVX},
          Case{"sse2", SimdExtension::SSE2}, Case{"none", SimdExtension::None}}) {
        setenv("KEST_SIMD", c.value, 1);
        // The maximum is the weaker of the two, which relies on the enumerators running from
        // AVX512f as the smallest to None as the largest. On an AVX2 machine the cap avx512f gives
        // AVX2 and the cap sse2 gives SSE2.
        const SimdExtension want = std::max(c.cap, best());
        EXPECT_EQ(init_simd(), want) << "KEST_SIMD=" << c.value;
    }
}

TEST_F(KestSimdVariable, UnknownValueIsAnErrorNamingTheAcceptedOnes) {
    setenv("KEST_SIMD", "avx3", 1);
    try {
        init_simd();
        FAIL() << "no error for KEST_SIMD=avx3";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::Input) << "exit status 1, as for any input that does not fit";
        const std::string text = e.what();
        EXPECT_NE(text.find("avx3"), std::string::npos) << text;
        EXPECT_NE(text.find("avx512f, avx2, avx, sse2 or none"), std::string::npos) << text;
    }
}

TEST(SimdName, NamesEveryChoice) {
    EXPECT_STREQ(simd_name(SimdExtension::AVX512f), "AVX512f");
    EXPECT_STREQ(simd_name(SimdExtension::AVX2), "AVX2");
    EXPECT_STREQ(simd_name(SimdExtension::AVX), "AVX");
    EXPECT_STREQ(simd_name(SimdExtension::SSE2), "SSE2");
    EXPECT_STREQ(simd_name(SimdExtension::None), "None");
}

// Each choice reaches its own generator; None passes the scalar generator a
// byte length, which must describe the same slots.
TEST(GenerateNonces, EverySupportedChoiceFillsTheSameSlot) {
    // Slot 1 of three is filled, with nonce 7 of id 42, so there is a guard slot on either side.
    const size_t buffer_nonces = 3;
    const auto expected = expected_buffer(buffer_nonces, 1, 42, 7, 1);
    for (auto ext :
         {SimdExtension::AVX512f, SimdExtension::AVX2, SimdExtension::AVX, SimdExtension::SSE2, SimdExtension::None}) {
        // Goes on with the next choice instead of skipping the test, so the supported ones are
        // still checked.
        if (!simd_supported(ext)) continue;
        init_simd_unit(ext);
        std::vector<uint8_t> buffer(buffer_nonces * NONCE_SIZE, kGuard);
        generate_nonces(ext, buffer.data(), buffer_nonces, 1, 42, 7, 1);
        EXPECT_TRUE(buffer == expected) << simd_name(ext) << ": " << first_difference(buffer, expected, buffer_nonces);
    }
}

}  // namespace
}  // namespace kest
