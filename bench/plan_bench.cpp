// Reading a farm's plan: 100,000 planned files (100 machines of 1,000 files)
// parsed and checked for overlaps, as every run and every check of a part
// does before any work; and the directory check's overlap search over as
// many files; and what entering a new file in the machine's ledger costs.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "check/nonce_ranges.h"
#include "hashfile/farm_plan.h"
#include "hashfile/ledger.h"

namespace kest {
namespace {

constexpr uint64_t PARTS = 100;
constexpr uint64_t FILES_PER_PART = 1000;
constexpr uint64_t NONCES_PER_FILE = 65536;

FarmPlan large_plan() {
    FarmPlan plan{123456789, {}};
    uint64_t next = 0;
    for (uint64_t p = 0; p < PARTS; ++p) {
        PlanPart part{"node-" + std::to_string(p), {}};
        for (uint64_t f = 0; f < FILES_PER_PART; ++f) {
            part.files.push_back({"/mnt/disk-" + std::to_string(f % 10), {next, NONCES_PER_FILE}, "", "", {}});
            next += NONCES_PER_FILE;
        }
        plan.parts.push_back(std::move(part));
    }
    return plan;
}

void plan_load_and_check(benchmark::State& state) {
    const std::string text = encode_farm_plan(large_plan());
    for (auto _ : state) {
        FarmPlan plan = decode_farm_plan(text, "plan.json");
        benchmark::DoNotOptimize(plan);
    }
    state.counters["files"] = double(PARTS * FILES_PER_PART);
}
BENCHMARK(plan_load_and_check)->Unit(benchmark::kMillisecond);

void directory_overlaps(benchmark::State& state) {
    std::vector<HashFileName> files;
    for (uint64_t k = 0; k < PARTS * FILES_PER_PART; ++k) {
        // Shuffled by the stride; one overlap every 1,000 files.
        const uint64_t slot = (k * 7919) % (PARTS * FILES_PER_PART);
        files.push_back({123456789, slot * NONCES_PER_FILE, NONCES_PER_FILE + (k % 1000 == 0 ? 1 : 0)});
    }
    for (auto _ : state) {
        auto overlaps = find_overlaps(files);
        benchmark::DoNotOptimize(overlaps);
    }
    state.counters["files"] = double(files.size());
}
BENCHMARK(directory_overlaps)->Unit(benchmark::kMillisecond);

// A new file entered in a ledger that already holds 1,000 files of the
// account (in one directory on this file system): the ledger read and
// checked under its lock, one line appended and flushed.
void ledger_entry_per_new_file(benchmark::State& state) {
    char directory[] = "/tmp/kest-ledger-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) return state.SkipWithError("no temporary directory");
    setenv("KEST_HASHER_STATE_DIR", directory, 1);
    for (uint64_t k = 0; k < 1000; ++k) enter_new_file(123456789, {k * 64, 64}, directory, false);
    uint64_t next = 1000;
    for (auto _ : state) enter_new_file(123456789, {next++ * 64, 64}, directory, false);
    std::filesystem::remove_all(directory);
}
BENCHMARK(ledger_entry_per_new_file)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace kest

BENCHMARK_MAIN();
