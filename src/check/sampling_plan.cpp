/*
 * Turns a seed into nonce windows and the scoop rows to compare in each. The checkable nonces are
 * cut into slots of window size, some slots are drawn, then rows for each. One generator serves
 * all draws, so changing their order changes the plan a seed gives.
 */
#include "check/sampling_plan.h"

#include <algorithm>
#include <random>
#include <set>

#include "core/poc_hashing.h"

namespace kest {

namespace {

// k distinct values from [0, n), ascending (n may be huge: drawn, not shuffled).
std::vector<uint64_t> distinct_draws(std::mt19937_64& random, uint64_t n, uint64_t k) {
    std::set<uint64_t> chosen;
    // With k above n the drawing loop would never end, so all values are taken.
    if (k >= n) {
        for (uint64_t i = 0; i < n; ++i) chosen.insert(i);
    } else {
        std::uniform_int_distribution<uint64_t> any(0, n - 1);
        while (chosen.size() < k) chosen.insert(any(random));
    }
    return {chosen.begin(), chosen.end()};
}

}  // namespace

std::vector<SampleWindow> plan_samples(uint64_t checkable, uint64_t seed, const SamplingLimits& limits) {
    std::vector<SampleWindow> plan;
    if (checkable == 0) return plan;
    std::mt19937_64 random(seed);
    const uint64_t slots = (checkable + limits.window_nonces - 1) / limits.window_nonces;
    for (const uint64_t slot : distinct_draws(random, slots, limits.windows)) {
        SampleWindow window;
        window.first_nonce = slot * limits.window_nonces;
        // With 100 checkable nonces and windows of 32 there are 4 slots; the last starts at 96 and
        // holds 4.
        window.nonces = std::min(limits.window_nonces, checkable - window.first_nonce);
        for (const uint64_t row : distinct_draws(random, NUM_SCOOPS, limits.rows_per_window)) {
            window.scoops.push_back(static_cast<uint32_t>(row));
        }
        plan.push_back(std::move(window));
    }
    return plan;
}

}  // namespace kest
