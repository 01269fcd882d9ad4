// The host's share of a GPU batch: unpacking it from the device layout into
// the scoop-major host buffer with the scoop shuffle, on the default oneTBB
// pool. No OpenCL: the source is a host copy of a batch.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gpu/gpu_transfer.h"
#include "core/poc_hashing.h"

namespace kest {
namespace {

// Argument: nonces per batch, all of them in one task, into a host buffer
// twice as large (the task starts in the middle, as one GPU's share would).
void unpack_batch(benchmark::State& state) {
    const size_t nonces = size_t(state.range(0));
    std::vector<uint8_t> source(nonces * NONCE_SIZE);
    for (size_t i = 0; i < source.size(); i += 4096) source[i] = uint8_t(i >> 12);
    std::vector<uint8_t> host(2 * nonces * NONCE_SIZE, 0);
    const GpuTask task{host.data(), 2 * nonces, nonces / 2, 1, 0, nonces};
    unpack_shuffle_scatter(source.data(), nonces, task);  // first touch of every page
    for (auto _ : state) {
        unpack_shuffle_scatter(source.data(), nonces, task);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * nonces * NONCE_SIZE));
    state.counters["nonces/s"] = benchmark::Counter(double(nonces), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(unpack_batch)->Arg(32)->Arg(1024)->Arg(9216)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kest

BENCHMARK_MAIN();
