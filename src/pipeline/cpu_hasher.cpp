#include "pipeline/cpu_hasher.h"

#include "pipeline/cpu_pool.h"

namespace kest {

void hash_cpu(CpuPool& pool, const Sender<WorkerReport>& reports, uint8_t* buffer_base, uint64_t buffer_nonces,
              uint64_t first_slot, uint64_t numeric_id, uint64_t start_nonce, uint64_t nonce_count, SimdExtension simd,
              const RunHooks* hooks) {
    pool.spawn([=]() mutable {
        if (hooks && hooks->cpu_task) hooks->cpu_task();
        generate_nonces(simd, buffer_base, buffer_nonces, first_slot, numeric_id, start_nonce, nonce_count);
        // Ready first: after a buffer's last piece it finds nothing left to give,
        // and the Done that follows completes the buffer. A scheduler that has
        // already gone makes these sends fail, which is fine.
        reports.send(WorkerReport{0, WorkerReport::Ready, 0});
        reports.send(WorkerReport{0, WorkerReport::Done, nonce_count, first_slot});
    });
}

}  // namespace kest
