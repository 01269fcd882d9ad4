// The 4-lane generator for AVX: the SSE2 algorithm with VEX encoding
// (three-operand forms; AVX has no 256-bit integer operations).
#include "mshabal.h"
#include "vector_ops_128.h"

namespace kest {
namespace {
constexpr size_t BATCHES = mshabal_batches_avx;
}  // namespace
}  // namespace kest

#include "mshabal_impl.h"

KEST_DEFINE_SIMD_UNIT(avx, 128)
