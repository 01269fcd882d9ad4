#include <tbb/parallel_for.h>

#include <cstring>
#include <stdexcept>

#include "gpu_transfer.h"
#include "poc_hashing.h"

namespace kest {
namespace {

constexpr size_t ROW_BYTES = NONCES_VECTOR * HASH_SIZE;  // one hash of 16 lanes, word-interleaved
constexpr size_t GROUP_BYTES = NONCES_VECTOR * NONCE_SIZE;

// Group `group` of the batch: hash i of lane l goes to the half i % 2 of the
// stored scoop i / 2, or of its mirror 4095 - i / 2 for the second half.
void unpack_group(const uint8_t* source, size_t group, const GpuTask& task) {
    const size_t first = group * NONCES_VECTOR;
    const size_t lanes = std::min<size_t>(NONCES_VECTOR, task.nonce_count - first);
    const uint8_t* rows = source + group * GROUP_BYTES;
    uint8_t* const slots = task.buffer_base + (task.first_slot + first) * SCOOP_SIZE;
    const size_t scoop_row_bytes = task.buffer_nonces * SCOOP_SIZE;
    for (size_t i = 0; i < NUM_HASHES; ++i) {
        const size_t scoop = i / 2, half = i % 2;
        const size_t stored = half == 0 ? scoop : NUM_SCOOPS - 1 - scoop;
        const uint8_t* row = rows + i * ROW_BYTES;
        uint8_t* dst = slots + stored * scoop_row_bytes + half * HASH_SIZE;
        for (size_t l = 0; l < lanes; ++l, dst += SCOOP_SIZE) {
            uint32_t hash[8];
            for (size_t w = 0; w < 8; ++w) std::memcpy(&hash[w], row + w * NONCES_VECTOR * 4 + l * 4, 4);
            std::memcpy(dst, hash, sizeof hash);
        }
    }
}

}  // namespace

void unpack_shuffle_scatter(const uint8_t* source, size_t batch_size, const GpuTask& task) {
    // The scheduler's guarantees make these impossible; writing outside the
    // buffers would be far worse than stopping.
    if (task.nonce_count > batch_size || task.first_slot + task.nonce_count > task.buffer_nonces)
        throw std::logic_error("GPU unpacking outside the batch or the host buffer");
    const size_t groups = (task.nonce_count + NONCES_VECTOR - 1) / NONCES_VECTOR;
    tbb::parallel_for(size_t(0), groups, [&](size_t group) { unpack_group(source, group, task); });
}

}  // namespace kest
