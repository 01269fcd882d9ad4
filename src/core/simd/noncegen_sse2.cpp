// The 4-lane generator for SSE2, the x86-64 baseline.
#include "core/simd/mshabal.h"
#include "core/simd/vector_ops_128.h"

namespace kest {
namespace {
constexpr size_t BATCHES = mshabal_batches_sse2;
}  // namespace
}  // namespace kest

#include "core/simd/mshabal_impl.h"

KEST_DEFINE_SIMD_UNIT(sse2, 128)
