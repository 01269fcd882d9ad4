// The ReferenceFiles.Make fixture: writes the nonces of every reference range
// (reference_files.h) once per suite run, spread over the processor's
// threads, each file whole under its name or not at all.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/simd.h"
#include "reference_files.h"

namespace fs = std::filesystem;
using namespace kest;
using namespace kest::testing;

namespace {

std::vector<uint8_t> make_nonces(const ReferenceRange& range, SimdExtension unit, unsigned threads) {
    std::vector<uint8_t> nonces(range.nonces * NONCE_SIZE);
    std::vector<std::thread> workers;
    const uint64_t share = (range.nonces + threads - 1) / threads;
    for (uint64_t first = 0; first < range.nonces; first += share) {
        const uint64_t count = std::min(share, range.nonces - first);
        // Each thread fills its own slots of the scoop-major buffer.
        workers.emplace_back([&nonces, range, unit, first, count] {
            if (range.maker == ReferenceMaker::Scalar) {
                noncegen_scalar(nonces.data(), nonces.size(), first, range.id, range.start + first, count);
            } else {
                generate_nonces(unit, nonces.data(), range.nonces, first, range.id, range.start + first, count);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    return nonces;
}

void write_whole(const fs::path& path, const std::vector<uint8_t>& bytes) {
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + partial.string());
    }
    fs::rename(partial, path);
}

}  // namespace

int main() {
    try {
        const fs::path dir = reference_files_directory();
        fs::remove_all(dir);  // never last run's files: this run's generator makes them
        fs::create_directories(dir);
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        const SimdExtension unit = init_simd();
        for (const ReferenceRange& range : reference_ranges()) {
            write_whole(reference_file_path(range), make_nonces(range, unit, threads));
            std::printf("%s\n", reference_file_path(range).c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reference files: %s\n", e.what());
        return 1;
    }
}
