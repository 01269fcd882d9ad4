// The default content check: a seeded sample of nonces recomputed and
// compared with the scoops read from the file.
#pragma once

#include <cstdint>

#include "check/check_types.h"
#include "check/read_only_file.h"
#include "check/sampling_plan.h"
#include "core/simd.h"

namespace kest {

// Checks the sample of `plan_samples(checkable, seed)`; the generation runs
// on all cores while this thread reads the sampled pieces in file order.
ContentResult sampled_check(ReadOnlyFile& file, const HashFileName& parts, uint64_t checkable, uint64_t seed,
                            SimdExtension simd, const SamplingLimits& limits = {});

}  // namespace kest
