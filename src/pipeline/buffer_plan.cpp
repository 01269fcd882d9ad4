#include "pipeline/buffer_plan.h"

#include <algorithm>
#include <limits>

#include "core/poc_hashing.h"
#include "gpu/gpu_sizes.h"

namespace kest {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

uint64_t to_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// The ring within the budget: buffers of an eighth of it, or of the budget
// over as many of at least `floor_nonces` as fit when that is fewer than
// eight (at least two), each at most `cap_nonces`, in whole units; then as
// many of them as the budget holds.
void split_into_ring(uint64_t budget, uint64_t unit, uint64_t floor_nonces, uint64_t cap_nonces, BufferPlan& plan) {
    const uint64_t parts = std::clamp<uint64_t>(budget / (floor_nonces * NONCE_SIZE), 2, RING_SHARE);
    const uint64_t share = std::min(budget / parts, saturating_mul(cap_nonces, NONCE_SIZE));
    plan.buffer_bytes = std::max(share - share % unit, unit);
    plan.buffer_count = std::max<uint64_t>(budget / plan.buffer_bytes, 2);
    plan.total_bytes = plan.buffer_count * plan.buffer_bytes;
}

}  // namespace

BufferPlan plan_buffers(const BufferPlanInput& in) {
    BufferPlan plan;
    const uint64_t file_bytes = saturating_mul(in.nonces, NONCE_SIZE);
    const uint64_t G = in.gpu_need;
    plan.usable_bytes = to_u64(0.75 * double(in.available_bytes));
    const uint64_t Q = plan.usable_bytes;

    uint64_t wanted, ceiling, unit;
    uint64_t floor_nonces = MIN_BUFFER_NONCES, cap_nonces = MAX_BUFFER_NONCES;
    if (!in.with_gpus) {
        const uint64_t cap = in.limit != 0 ? in.limit : file_bytes;
        wanted = std::min(saturating_add(file_bytes, G), cap);
        ceiling = Q;
        unit = saturating_mul(in.sector_nonces, NONCE_SIZE);
    } else {
        if (in.limit != 0 && in.limit < saturating_add(saturating_mul(in.sector_nonces, NONCE_SIZE), G)) {
            plan.limit_too_small = true;
            return plan;
        }
        const uint64_t cap = in.limit != 0 ? in.limit - G : file_bytes;
        wanted = std::min(saturating_add(file_bytes, G), cap);
        // GPU batches are whole groups of 16 nonces.
        const uint64_t gpu_unit_nonces = in.sector_nonces <= 16 ? 16 : in.sector_nonces;
        unit = saturating_mul(gpu_unit_nonces, NONCE_SIZE);
        ceiling = Q > G ? Q - G : Q;
        const uint64_t batch = std::min(in.gpu_batch_nonces, MAX_GPU_BATCH_NONCES);
        floor_nonces = std::max(floor_nonces, batch);
        cap_nonces = std::max(cap_nonces, batch);
    }
    split_into_ring(std::min(wanted, ceiling), unit, floor_nonces, cap_nonces, plan);
    return plan;
}

}  // namespace kest
