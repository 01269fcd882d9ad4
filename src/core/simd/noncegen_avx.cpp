// The 4-lane generator for AVX: the SSE2 algorithm with VEX encoding
// (three-operand forms; AVX has no 256-bit integer operations).
#include "core/simd/mshabal.h"
#include "core/simd/vector_ops_128.h"

namespace kest {
namespace {
constexpr size_t BATCHES = mshabal_batches_avx;
}  // namespace
}  // namespace kest

#include "core/simd/mshabal_impl.h"

KEST_DEFINE_SIMD_UNIT(avx, 128)
