#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release) and runs kest_bench.
# Arguments go to Google Benchmark, e.g. --benchmark_filter='noncegen/avx2'.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/ensure-deps.sh"
[ -f "$root/build/CMakeCache.txt" ] || cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$root/build" --target kest_bench -j"$(nproc)" >&2
exec "$root/build/bench/kest_bench" "$@"
