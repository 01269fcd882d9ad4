#include <tbb/parallel_for.h>

#include <cstring>
#include <stdexcept>

#include "gpu/gpu_transfer.h"
#include "core/poc_hashing.h"

namespace kest {
namespace {

constexpr size_t ROW_BYTES = NONCES_VECTOR * HASH_SIZE;  // one hash of 16 lanes, word-interleaved
constexpr size_t GROUP_BYTES = NONCES_VECTOR * NONCE_SIZE;

// Word w of lane l of one 16-lane hash row, gathered into 32 contiguous bytes.
inline void gather_hash(const uint8_t* row, size_t lane, uint8_t* dst) {
    uint32_t hash[8];
    for (size_t w = 0; w < 8; ++w) std::memcpy(&hash[w], row + w * NONCES_VECTOR * 4 + lane * 4, 4);
    std::memcpy(dst, hash, sizeof hash);
}

// Group `group` of the batch, stored scoop by stored scoop: stored scoop s of
// a lane is hash 2s then hash 8191 - 2s (the scoop shuffle). Going by stored
// scoop writes each lane's 64 bytes whole and touches each scoop row once.
void unpack_group(const uint8_t* source, size_t group, const GpuTask& task) {
    const size_t first = group * NONCES_VECTOR;
    const size_t lanes = std::min<size_t>(NONCES_VECTOR, task.nonce_count - first);
    const uint8_t* rows = source + group * GROUP_BYTES;
    uint8_t* const slots = task.buffer_base + (task.first_slot + first) * SCOOP_SIZE;
    const size_t scoop_row_bytes = task.buffer_nonces * SCOOP_SIZE;
    for (size_t s = 0; s < NUM_SCOOPS; ++s) {
        const uint8_t* first_half = rows + (2 * s) * ROW_BYTES;
        const uint8_t* second_half = rows + (NUM_HASHES - 1 - 2 * s) * ROW_BYTES;
        uint8_t* dst = slots + s * scoop_row_bytes;
        for (size_t l = 0; l < lanes; ++l, dst += SCOOP_SIZE) {
            gather_hash(first_half, l, dst);
            gather_hash(second_half, l, dst + HASH_SIZE);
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
    // The body holds its own copy of the task: the worker thread's variables
    // may change as soon as the call returns.
    tbb::parallel_for(size_t(0), groups, [source, task](size_t group) { unpack_group(source, group, task); });
}

}  // namespace kest
