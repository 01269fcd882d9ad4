// The generator alone on T threads: pieces of 64 nonces written into one
// shared scoop-major buffer, as the run's CPU tasks do, with no scheduler,
// writer or channels. The reference for the pipeline's overhead.
//   kest_raw_generator_bench THREADS NONCES
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "system/buffer.h"
#include "pipeline/cpu_hasher.h"
#include "core/poc_hashing.h"
#include "pipeline/scheduler.h"

using namespace kest;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s THREADS NONCES\n", argv[0]);
        return 2;
    }
    const unsigned threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    const uint64_t nonces = std::strtoull(argv[2], nullptr, 10);
    const SimdExtension simd = init_simd();
    // Half the nonces per buffer, as the run's two buffers hold them.
    const uint64_t buffer_nonces = (nonces + 1) / 2;
    auto buffer = PageAlignedByteBuffer::create(buffer_nonces * NONCE_SIZE);
    std::atomic<uint64_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (;;) {
                const uint64_t first = next.fetch_add(CPU_PIECE_NONCES);
                if (first >= nonces) return;
                const uint64_t count = std::min(CPU_PIECE_NONCES, nonces - first);
                const uint64_t slot = first % buffer_nonces;
                generate_nonces(simd, buffer.base(), buffer_nonces, slot, 1, first,
                                std::min(count, buffer_nonces - slot));
            }
        });
    }
    for (auto& t : pool) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("raw generator: %llu nonces in %.2f s = %.0f nonces/m (%s, %u threads)\n", (unsigned long long)nonces,
                seconds, double(nonces) * 60.0 / seconds, simd_name(simd), threads);
    return 0;
}
