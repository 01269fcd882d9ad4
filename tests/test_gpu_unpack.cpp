// unpack_shuffle_scatter on a synthetic device layout (no OpenCL): every word
// names its nonce index, hash row and word, so a misplaced copy shows where.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gpu_context.h"
#include "gpu/gpu_transfer.h"
#include "core/poc_hashing.h"

namespace kest {
namespace {

constexpr uint8_t GUARD = 0xA5;

uint32_t tag(size_t nonce_index, size_t row, size_t word) {
    return uint32_t(nonce_index << 16 | row << 3 | word) | 0x80000000u;
}

// The 16-nonce interleaved layout, built from its definition.
std::vector<uint8_t> synthetic_batch(size_t batch_size) {
    std::vector<uint8_t> source(batch_size * NONCE_SIZE);
    for (size_t k = 0; k < batch_size; ++k)
        for (size_t r = 0; r < NUM_HASHES; ++r)
            for (size_t w = 0; w < 8; ++w) {
                const uint32_t value = tag(k, r, w);
                std::memcpy(source.data() + (k / 16) * 16 * NONCE_SIZE + 512 * r + 64 * w + 4 * (k % 16), &value, 4);
            }
    return source;
}

uint32_t word_at(const std::vector<uint8_t>& buffer, size_t offset) {
    uint32_t value;
    std::memcpy(&value, buffer.data() + offset, 4);
    return value;
}

// 40 nonces of a 48-nonce batch into slots 3..42 of 48: three groups, the
// last with 8 lanes. Stored scoop s of a slot holds hash 2s, then hash
// 8191 - 2s; slots outside the range keep their guard bytes.
TEST(GpuUnpack, ShufflesIntoScoopMajorSlotsAndLeavesOtherSlotsAlone) {
    constexpr size_t batch_size = 48, buffer_nonces = 48, first_slot = 3, count = 40;
    const auto source = synthetic_batch(batch_size);
    std::vector<uint8_t> host(buffer_nonces * NONCE_SIZE, GUARD);
    const GpuTask task{host.data(), buffer_nonces, first_slot, 1, 2, count};
    unpack_shuffle_scatter(source.data(), batch_size, task);

    for (size_t s = 0; s < NUM_SCOOPS; ++s)
        for (size_t slot = 0; slot < buffer_nonces; ++slot) {
            const size_t offset = (s * buffer_nonces + slot) * SCOOP_SIZE;
            if (slot < first_slot || slot >= first_slot + count) {
                for (size_t b = 0; b < SCOOP_SIZE; ++b) ASSERT_EQ(host[offset + b], GUARD) << "slot " << slot;
                continue;
            }
            const size_t k = slot - first_slot;
            for (size_t w = 0; w < 8; ++w) {
                ASSERT_EQ(word_at(host, offset + 4 * w), tag(k, 2 * s, w)) << "scoop " << s << " slot " << slot;
                ASSERT_EQ(word_at(host, offset + 32 + 4 * w), tag(k, NUM_HASHES - 1 - 2 * s, w))
                    << "scoop " << s << " slot " << slot;
            }
        }
}

// Hash 5 of nonce index 17 (group 1, lane 1) is the second half of scoop 2:
// its word 3 lies at source 16·262144 + 512·5 + 64·3 + 4·1 and lands in
// stored scoop 4093, at (4093·buffer_nonces + first_slot + 17)·64 + 32 + 12.
TEST(GpuUnpack, WorkedExample) {
    constexpr size_t batch_size = 32, buffer_nonces = 1300, first_slot = 1280;
    std::vector<uint8_t> source(batch_size * NONCE_SIZE, 0);
    const uint32_t marker = 0xDEADBEEF;
    std::memcpy(source.data() + 16 * 262144 + 512 * 5 + 64 * 3 + 4 * 1, &marker, 4);
    std::vector<uint8_t> host(buffer_nonces * NONCE_SIZE, GUARD);
    unpack_shuffle_scatter(source.data(), batch_size, GpuTask{host.data(), buffer_nonces, first_slot, 0, 0, 20});
    EXPECT_EQ(word_at(host, (4093 * buffer_nonces + first_slot + 17) * 64 + 32 + 12), marker);
}

TEST(GpuUnpack, RefusesRangesOutsideTheBatchOrTheBuffer) {
    std::vector<uint8_t> source(16 * NONCE_SIZE), host(16 * NONCE_SIZE);
    EXPECT_THROW(unpack_shuffle_scatter(source.data(), 16, GpuTask{host.data(), 16, 0, 0, 0, 17}), std::logic_error);
    EXPECT_THROW(unpack_shuffle_scatter(source.data(), 16, GpuTask{host.data(), 16, 1, 0, 0, 16}), std::logic_error);
}

}  // namespace
}  // namespace kest
