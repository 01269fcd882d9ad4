// What the run asks of the machine: processor, memory, cores, priority.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kest {

// Lowers the calling thread's scheduling priority to the minimum. Throws Error (System).
void set_low_prio();

struct MemoryInfo {
    uint64_t total_kib;
    uint64_t available_kib;
};
std::optional<MemoryInfo> read_memory_info();

// Processor brand string (or vendor string), trimmed.
std::string cpu_name();

// Logical processors of the machine; 0 when unknown.
unsigned logical_processor_count();

// This machine's host name (gethostname); "localhost" when it cannot be read.
std::string host_name();

// Processors this process may run on (its affinity mask), in ascending order.
std::vector<int> allowed_cores();
// Their number; 0 when the mask cannot be read.
unsigned allowed_core_count();

}  // namespace kest
