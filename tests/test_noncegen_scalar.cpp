/*
 * Runs noncegen_scalar into buffers prefilled with a guard byte and compares them whole, so a
 * wrong nonce and a stray write both fail. Buffers are laid out in scoop rows: row s holds scoop s
 * of each slot, which scatters one nonce over NUM_SCOOPS rows. The death tests cover slot ranges
 * that must be refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/poc_hashing.h"
#include "reference_nonce.h"

namespace kest {
namespace {

constexpr uint8_t kGuard = 0x5a;

std::vector<uint8_t> guarded_buffer(size_t nonces) { return std::vector<uint8_t>(nonces * NONCE_SIZE, kGuard); }

struct Case {
    uint64_t id;
    uint64_t start;
    uint64_t count;
};

// Every slot must equal the plain definition; slots outside the call stay untouched.
TEST(NoncegenScalar, MatchesTheReferenceDefinition) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The last case wraps: its second nonce is max + 1, which is 0 in uint64_t.
    for (const Case c : {Case{0, 0, 1}, Case{7, 1000, 2}, Case{0xDEADBEEFCAFEF00Dull, max, 2}}) {
        // One guard slot before the run and two after it.
        const size_t buffer_nonces = c.count + 3;
        const size_t first_slot = 1;
        auto buffer = guarded_buffer(buffer_nonces);
        noncegen_scalar(buffer.data(), buffer.size(), first_slot, c.id, c.start, c.count);

        auto expected = guarded_buffer(buffer_nonces);
        for (uint64_t i = 0; i < c.count; ++i) {
            testing::reference_store(expected, buffer_nonces, first_slot + i, c.id, c.start + i);
        }
        EXPECT_TRUE(buffer == expected) << "id " << c.id << " start " << c.start;
    }
}

std::vector<uint8_t> scoops_of_slot(const std::vector<uint8_t>& buffer, size_t buffer_nonces, size_t slot) {
    std::vector<uint8_t> out;
    for (size_t s = 0; s < NUM_SCOOPS; ++s) {
        // Slot 5 of 100, scoop 2, begins 2 * 100 + 5 = 205 scoops in.
        const uint8_t* p = buffer.data() + (s * buffer_nonces + slot) * SCOOP_SIZE;
        out.insert(out.end(), p, p + SCOOP_SIZE);
    }
    return out;
}

TEST(NoncegenScalar, SlotDoesNotChangeTheNonce) {
    // With one slot per row, the bytes already lie in scoop order.
    std::vector<uint8_t> one(NONCE_SIZE);
    noncegen_scalar(one.data(), one.size(), 0, 42, 77, 1);
    auto many = guarded_buffer(100);
    noncegen_scalar(many.data(), many.size(), 5, 42, 77, 1);
    EXPECT_TRUE(scoops_of_slot(many, 100, 5) == one);
    for (size_t slot : {size_t{4}, size_t{6}}) {
        const auto neighbour = scoops_of_slot(many, 100, slot);
        EXPECT_TRUE(std::all_of(neighbour.begin(), neighbour.end(), [](uint8_t b) { return b == kGuard; }));
    }
}

TEST(NoncegenScalar, ZeroCountWritesNothing) {
    auto buffer = guarded_buffer(2);
    // Slot 2 is one past the end, allowed because nothing is written.
    noncegen_scalar(buffer.data(), buffer.size(), 2, 1, 1, 0);
    EXPECT_TRUE(buffer == guarded_buffer(2));
}

TEST(NoncegenScalarDeathTest, SlotsOutsideTheBufferStopTheProgram) {
    auto buffer = guarded_buffer(2);
    EXPECT_DEATH(noncegen_scalar(buffer.data(), buffer.size(), 1, 1, 1, 2), "do not fit");
    EXPECT_DEATH(noncegen_scalar(buffer.data(), buffer.size(), 3, 1, 1, 0), "do not fit");
    // 1 + max wraps to 0, so a plain sum of slot and count would seem to fit.
    EXPECT_DEATH(noncegen_scalar(buffer.data(), buffer.size(), 1, 1, 1, std::numeric_limits<uint64_t>::max()),
                 "do not fit");
}

}  // namespace
}  // namespace kest
