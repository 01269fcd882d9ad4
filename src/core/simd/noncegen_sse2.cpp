// The 4-lane generator for SSE2, the x86-64 baseline.
#include "mshabal.h"
#include "vector_ops_128.h"

namespace kest {
namespace {
constexpr size_t BATCHES = mshabal_batches_sse2;
}  // namespace
}  // namespace kest

#include "mshabal_impl.h"

KEST_DEFINE_SIMD_UNIT(sse2, 128)
