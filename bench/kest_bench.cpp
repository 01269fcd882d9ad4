// Hashing throughput on one thread: scalar Shabal-256, every nonce generator,
// and each SIMD unit's ceiling (its block routine alone on in-cache data).
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/simd.h"
#include "core/simd/mshabal.h"
#include "core/simd/noncegen_simd.h"
#include "core/poc_hashing.h"
#include "core/shabal256.h"
#include "core/simd/simd_units.h"
#include "system/buffer.h"

namespace kest {
namespace {

// Per nonce: 8191 chain hashes, almost all of 4096 bytes (64 blocks, the
// final block and three finalisation rounds: 68 permutations), and the
// 4100-permutation final hash.

void set_nonce_rates(benchmark::State& state, double nonces) {
    state.counters["nonces/s"] = benchmark::Counter(nonces, benchmark::Counter::kIsRate);
    state.counters["nonces/min"] = benchmark::Counter(nonces * 60, benchmark::Counter::kIsRate);
}

// Cycles are TSC ticks (the nominal clock; this machine's TSC is invariant).
void shabal256_fast_4096(benchmark::State& state) {
    std::vector<uint8_t> message(HASH_CAP);
    for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 131 + 7);
    ShabalBlock pad{};
    pad[0] = 0x80;
    uint64_t ticks = 0;
    for (auto _ : state) {
        const uint64_t start = __rdtsc();
        ShabalDigest d = shabal256_fast(message, pad);
        ticks += __rdtsc() - start;
        benchmark::DoNotOptimize(d);
        message[0] = d[0];  // chain the calls
    }
    const double bytes = double(state.iterations()) * HASH_CAP;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["cycles/byte"] = double(ticks) / bytes;
}

// One thread, noncegen_scalar.
void noncegen_scalar_bench(benchmark::State& state) {
    const size_t count = 2;  // the generator works on pairs of nonces
    std::vector<uint8_t> buffer(count * NONCE_SIZE, 0);
    uint64_t nonce = 0;
    for (auto _ : state) {
        noncegen_scalar(buffer.data(), buffer.size(), 0, 42, nonce, count);
        nonce += count;
        benchmark::ClobberMemory();
    }
    set_nonce_rates(state, double(state.iterations()) * count);
}

using simd_units::Avx;
using simd_units::Avx2;
using simd_units::Avx512f;
using simd_units::Sse2;

// Nonces per call: one group of batches in flight, twice, so every call is
// whole groups and the single-nonce path never runs.
template <typename Unit>
constexpr size_t group_nonces = Unit::lanes* Unit::batches;

template <typename Unit>
void noncegen_unit(benchmark::State& state) {
    if (!simd_supported(Unit::ext)) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    Unit::init_unit();
    const size_t count = 2 * group_nonces<Unit>;
    std::vector<uint8_t> buffer(count * NONCE_SIZE, 0);
    uint64_t nonce = 0;
    for (auto _ : state) {
        Unit::generate(buffer.data(), count, 0, 42, nonce, count);
        nonce += count;
        benchmark::ClobberMemory();
    }
    set_nonce_rates(state, double(state.iterations()) * count);
}

// The same hashing as one group of nonces (the call sequence of one nonce
// per lane and batch) with nothing else: no scatter, and the 64-block
// messages always from the same in-cache window.
template <typename Unit>
void ceiling_unit(benchmark::State& state) {
    if (!simd_supported(Unit::ext)) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    constexpr size_t L = Unit::lanes;
    constexpr size_t G = Unit::batches;
    constexpr size_t nonce_words = NONCE_SIZE / 4 * L;
    MshabalContext<L> full;
    Unit::init(&full);
    MshabalFastContext<L> ctx = fast_context_of(full);

    auto* area = static_cast<uint32_t*>(std::aligned_alloc(64, G * (nonce_words + 32 * L) * 4));
    std::memset(area, 0x3c, G * (nonce_words + 32 * L) * 4);
    const uint32_t* data[G];
    const uint32_t* term[G];
    uint32_t* dst[G];
    const uint32_t* whole[G];
    for (size_t g = 0; g < G; ++g) {
        whole[g] = area + g * nonce_words;
        data[g] = whole[g];
        term[g] = area + G * nonce_words + g * 32 * L;
        dst[g] = area + G * nonce_words + g * 32 * L + 16 * L;
    }
    for (auto _ : state) {
        Unit::hash_fast_batches(&ctx, data, term, dst, 0);
        for (uint32_t p = NONCE_SIZE - HASH_SIZE; p >= NONCE_SIZE - HASH_CAP + HASH_SIZE; p -= 32) {
            Unit::hash_fast_batches(&ctx, data, term, dst, (NONCE_SIZE + 16 - p) / 64);
        }
        for (size_t r = (NONCE_SIZE - HASH_CAP) / HASH_SIZE; r >= 1; --r) {
            Unit::hash_fast_batches(&ctx, data, term, dst, HASH_CAP / 64);
        }
        Unit::hash_fast_batches(&ctx, whole, term, dst, NONCE_SIZE / 64);
        benchmark::ClobberMemory();
    }
    std::free(area);
    set_nonce_rates(state, double(state.iterations()) * group_nonces<Unit>);
}

// A run's buffer filled by the best generator, as a hashing thread fills it:
// groups of nonces scattered over all 4096 scoop rows of a 256-nonce buffer.
// "first" maps a fresh buffer each time (the kernel zeroes every page on its
// first touch); "again" refills one buffer, as the ring is refilled for the
// rest of a run.
void buffer_fill(benchmark::State& state, Pages pages, bool fresh) {
    const SimdExtension ext = init_simd();
    const size_t nonces = 256;
    PageAlignedByteBuffer kept = PageAlignedByteBuffer::create(nonces * NONCE_SIZE, pages);
    uint64_t nonce = 0;
    for (auto _ : state) {
        PageAlignedByteBuffer buffer =
            fresh ? PageAlignedByteBuffer::create(nonces * NONCE_SIZE, pages) : PageAlignedByteBuffer();
        uint8_t* area = fresh ? buffer.base() : kept.base();
        generate_nonces(ext, area, nonces, 0, 42, nonce, nonces);
        nonce += nonces;
        benchmark::ClobberMemory();
    }
    set_nonce_rates(state, double(state.iterations()) * nonces);
}

// Other work on the machine only ever slows a run down, so with
// --benchmark_repetitions the best figures are the "_max" row's rates and the
// "_min" row's times and cycles per byte.
double highest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }
double lowest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void in_milliseconds(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->ComputeStatistics("max", highest)->ComputeStatistics("min", lowest);
}

template <typename Unit>
void register_unit() {
    const std::string suffix = std::string("/") + Unit::name;
    in_milliseconds(benchmark::RegisterBenchmark(("noncegen" + suffix).c_str(), noncegen_unit<Unit>));
    in_milliseconds(benchmark::RegisterBenchmark(("ceiling" + suffix).c_str(), ceiling_unit<Unit>));
}

}  // namespace
}  // namespace kest

int main(int argc, char** argv) {
    using namespace kest;
    benchmark::RegisterBenchmark("shabal256_fast/4096", shabal256_fast_4096)
        ->ComputeStatistics("max", highest)
        ->ComputeStatistics("min", lowest);
    in_milliseconds(benchmark::RegisterBenchmark("noncegen/scalar", noncegen_scalar_bench));
    register_unit<Sse2>();
    register_unit<Avx>();
    register_unit<Avx2>();
    register_unit<Avx512f>();
    for (const auto& [name, pages] : {std::pair{"huge", Pages::Huge}, std::pair{"small", Pages::Small}}) {
        for (const bool fresh : {true, false}) {
            const std::string label = std::string("buffer_fill/") + name + (fresh ? "/first" : "/again");
            in_milliseconds(benchmark::RegisterBenchmark(label.c_str(), buffer_fill, pages, fresh));
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
