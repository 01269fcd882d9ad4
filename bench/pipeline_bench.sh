#!/usr/bin/env bash
# What the pipeline costs: the whole run (--bench and a real file) against the
# generator alone on the same threads, and the writer against dd on the same disk.
#   bench/pipeline_bench.sh [DIR] [NONCES] [THREADS]
set -euo pipefail
# The benchmark's files are the same ranges round after round: a ledger of its own, not the machine's.
export KEST_HASHER_STATE_DIR="${KEST_HASHER_STATE_DIR:-$(mktemp -d /tmp/kest-bench-state-XXXXXX)}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/bench-files}"
nonces="${2:-8192}"
threads="${3:-$(nproc)}"
bin="$root/build"
mkdir -p "$dir"
"$root/scripts/ensure-deps.sh"
[ -f "$bin/CMakeCache.txt" ] || cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bin" --target kest-hasher kest_raw_generator_bench kest_writer_bench -j"$(nproc)" >/dev/null

echo "== generator alone, $threads threads, $nonces nonces"
"$bin/bench/kest_raw_generator_bench" "$threads" "$nonces"

echo "== whole run in benchmark mode (hashing only)"
"$bin/kest-hasher" --bench --id 1 --sn 0 --n "$nonces" --cpu "$threads" --path "$dir" | grep -E 'Generated|buffer\(s\)'

mib=$((nonces / 4))
echo "== dd, $mib MiB, oflag=direct bs=1M"
dd if=/dev/zero of="$dir/dd.bin" bs=1M count="$mib" oflag=direct 2>&1 | tail -n 1
rm -f "$dir/dd.bin"

echo "== writer alone, direct i/o"
"$bin/bench/kest_writer_bench" "$dir" "$nonces" $((nonces / 2))

echo "== real run: hashing and writing a file with direct i/o"
rm -f "$dir/1_0_$nonces"
"$bin/kest-hasher" --id 1 --sn 0 --n "$nonces" --cpu "$threads" --path "$dir" | grep -E 'Generated|buffer\(s\)'
rm -f "$dir/1_0_$nonces"
