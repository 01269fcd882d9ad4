#!/usr/bin/env bash
# The GPU path against the CPU tasks on the same file in benchmark mode
# (hashing only, no disk): CPU only, GPU only and both together, in
# interleaved rounds; the mixed run's split between the two sides.
#   bench/gpu_bench.sh [NONCES] [ROUNDS] [WORK_GROUP_SIZE]
#   MODES="cpu mixed" bench/gpu_bench.sh ...   (default: cpu gpu mixed mixed1; also cpu1)
# OCL_ICD_VENDORS (with LD_LIBRARY_PATH) picks another OpenCL implementation,
# e.g. Intel's CPU runtime in build/intel-opencl.
# On PoCL the "GPU" is this machine's own cores, so the figures show the
# GPU path's overheads (batches, transfers, unpacking), not a GPU's speed.
# WORK_GROUP_SIZE caps PoCL's work-group size (POCL_MAX_WORK_GROUP_SIZE);
# a batch is compute units x work-group size nonces.
set -euo pipefail
# The benchmark's files are the same ranges round after round: a ledger of its own, not the machine's.
export KEST_HASHER_STATE_DIR="${KEST_HASHER_STATE_DIR:-$(mktemp -d /tmp/kest-bench-state-XXXXXX)}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
nonces="${1:-2048}"
rounds="${2:-3}"
export POCL_MAX_WORK_GROUP_SIZE="${3:-64}"
bin="$root/build"
"$root/scripts/ensure-deps.sh"
[ -f "$bin/CMakeCache.txt" ] || cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bin" --target kest-hasher -j"$(nproc)" >/dev/null
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

run() {  # prints nonces/minute, then the split line and the notes, if any
  local out
  out="$("$bin/kest-hasher" --bench --id 1 --sn 0 --n "$nonces" --path "$dir" "$@")"
  sed -n 's/.*, \([0-9]*\) nonces\/m\./\1/p' <<<"$out"
  grep -o -E 'Nonces hashed:.*|Note: the OpenCL device [^ ]* is this processor' <<<"$out" || true
}

# The kernel is built once before the rounds, so PoCL's cache serves the runs.
"$bin/kest-hasher" --opencl | grep -E 'OCL: +(device|cores)'
declare -A best
for round in $(seq "$rounds"); do
  for mode in ${MODES:-cpu gpu mixed mixed1}; do
    case "$mode" in
      cpu) out="$(run --cpu 0)" ;;
      gpu) out="$(run --gpu 0:0:0)" ;;
      mixed) out="$(run --gpu 0:0:0 --cpu 0)" ;;
      mixed1) out="$(run --gpu 0:0:0 --cpu 1)" ;;  # one core left to the device
      cpu1) out="$(run --cpu 1)" ;;                # the one CPU thread alone
    esac
    rate="$(head -n 1 <<<"$out")"
    echo "round $round $mode: $rate nonces/min; $(tail -n +2 <<<"$out" | tr '\n' ' ')"
    if [ -z "${best[$mode]:-}" ] || [ "$rate" -gt "${best[$mode]}" ]; then best[$mode]="$rate"; fi
  done
done
echo "best: cpu ${best[cpu]:--}, gpu ${best[gpu]:--}, mixed ${best[mixed]:--}, one CPU thread ${best[cpu1]:--}," \
  "mixed with one CPU thread ${best[mixed1]:--} nonces/min"
ratio() { [ -n "${best[$1]:-}" ] && [ -n "${best[$2]:-}" ] && awk -v a="${best[$1]}" -v b="${best[$2]}" -v t="$3" 'BEGIN { printf "%s = %.3f\n", t, a / b }'; }
ratio gpu cpu "gpu alone / cpu alone" || true
ratio mixed cpu "mixed / cpu alone" || true
ratio mixed1 cpu1 "mixed with one CPU thread / that thread alone" || true
