// CPU hashing tasks: a piece of a buffer hashed on the run's pinned pool.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "core/simd.h"
#include "pipeline/worker_report.h"
#include "pipeline/run_hooks.h"

namespace kest {

class CpuPool;

// Spawns one CPU hashing task on `pool`; it generates the nonces, then sends
// Ready and Done reports. Returns at once.
void hash_cpu(CpuPool& pool, const Sender<WorkerReport>& reports, uint8_t* buffer_base, uint64_t buffer_nonces,
              uint64_t first_slot, uint64_t numeric_id, uint64_t start_nonce, uint64_t nonce_count, SimdExtension simd,
              const RunHooks* hooks = nullptr);  // outlives the task

}  // namespace kest
