#pragma once

#include <cstdint>

namespace kest {

// Sent by CPU hashing tasks (worker id 0) and GPU workers (id k >= 1) to the scheduler.
struct WorkerReport {
    static constexpr uint8_t Done = 0;
    static constexpr uint8_t Ready = 1;

    uint8_t worker_id = 0;
    uint8_t kind = Ready;
    uint64_t count = 0;       // nonces finished, for Done
    uint64_t first_slot = 0;  // the buffer slot of the first of them, for Done
};

}  // namespace kest
