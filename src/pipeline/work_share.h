// How much of a buffer a GPU is given beside the CPU threads, from the speeds
// both sides have shown so far in the run.
#pragma once

#include <cstdint>

namespace kest {

// Nonces a side finished and the seconds it took (per thread for the CPU
// tasks, whose pieces run side by side).
struct MeasuredSpeed {
    double nonces = 0;
    double seconds = 0;

    void add(uint64_t count, double elapsed) {
        nonces += double(count);
        seconds += elapsed;
    }
    double per_second() const { return seconds > 0 ? nonces / seconds : 0; }
};

// Below this many unassigned slots a GPU is not given a part beside CPU threads.
constexpr uint64_t SMALLEST_GPU_SHARE = 65;

// The nonces of `rest` unassigned ones that a GPU is given (at most its
// `batch`). Alone it takes what it can. Beside CPU threads, once both speeds
// are known, it takes the part it finishes when they finish the rest, so that
// neither waits for the other at the end of the buffer, however slow the
// device (a processor's own OpenCL device computes slower than the CPU
// threads). Before that, a GPU that asks for more near the end of a buffer
// takes half of the rest.
inline uint64_t gpu_share(uint64_t rest, uint64_t batch, bool ready, unsigned cpu_threads, double gpu_per_second,
                          double cpu_per_second) {
    const uint64_t whole = rest < batch ? rest : batch;
    if (cpu_threads == 0) return whole;
    if (gpu_per_second > 0 && cpu_per_second > 0) {
        if (rest < SMALLEST_GPU_SHARE) return 0;
        const double part = double(rest) * gpu_per_second / (gpu_per_second + cpu_per_second);
        const uint64_t share = uint64_t(part) / 16 * 16;  // whole groups of the kernel's 16 nonces
        return share < whole ? share : whole;
    }
    if (ready && rest < batch && rest >= SMALLEST_GPU_SHARE) return rest / 2;
    return whole;
}

}  // namespace kest
