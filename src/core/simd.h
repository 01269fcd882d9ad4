// The CPU's SIMD units: choosing one and calling its nonce generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

enum class SimdExtension : uint8_t { AVX512f = 0, AVX2 = 1, AVX = 2, SSE2 = 3, None = 4 };

// "AVX512f", "AVX2", "AVX", "SSE2", "None".
const char* simd_name(SimdExtension ext);

// Best unit the processor and the operating system support, capped by the
// environment variable KEST_SIMD (avx512f, avx2, avx, sse2, none). Initialises
// the chosen unit's contexts. Throws Error (Input) for an unknown KEST_SIMD value.
SimdExtension init_simd();

// Whether this processor and operating system can run `ext` (ignores KEST_SIMD).
bool simd_supported(SimdExtension ext);

// Initialises one unit's contexts (init_simd does it for the unit it picks).
void init_simd_unit(SimdExtension ext);

// Calls the generator of `ext` (which must be initialised) on a scoop-major
// buffer: slot first_slot + i receives nonce start_nonce + i.
void generate_nonces(SimdExtension ext, uint8_t* buffer, size_t buffer_nonces, size_t first_slot, uint64_t numeric_id,
                     uint64_t start_nonce, uint64_t nonce_count);

}  // namespace kest
