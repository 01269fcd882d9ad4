// One batch of GPU work, as the scheduler hands it to a GPU worker.
#pragma once

#include <cstdint>

namespace kest {

struct GpuTask {
    uint8_t* buffer_base = nullptr;  // start of the host buffer
    uint64_t buffer_nonces = 0;      // slot capacity of that buffer
    uint64_t first_slot = 0;         // slot of the task's first nonce
    uint64_t numeric_id = 0;
    uint64_t start_nonce = 0;  // nonce number of the task's first nonce
    uint64_t nonce_count = 0;  // at most the context's batch_size; 0: deliver the pending batch
};

}  // namespace kest
