// Which stored scoops a sampled check compares: a few windows of consecutive
// nonces, each compared in a few random scoop rows. Every nonce and every row
// can be drawn, while the reads stay small and far apart ones few.
#pragma once

#include <cstdint>
#include <vector>

namespace kest {

struct SampleWindow {
    uint64_t first_nonce = 0;  // index within the file
    uint64_t nonces = 0;
    std::vector<uint32_t> scoops;  // distinct rows, ascending
    bool operator==(const SampleWindow&) const = default;
};

struct SamplingLimits {
    uint64_t windows = 8;           // nonce windows per file
    uint64_t window_nonces = 32;    // one 2 KiB piece of a scoop row
    uint64_t rows_per_window = 32;  // distinct scoop rows each window is compared in
};

// The sample for a file whose first `checkable` nonces hold data; the same
// seed gives the same plan. Windows start at multiples of the window size
// (one aligned block of a row), do not overlap, and are in file order.
std::vector<SampleWindow> plan_samples(uint64_t checkable, uint64_t seed, const SamplingLimits& limits = {});

}  // namespace kest
