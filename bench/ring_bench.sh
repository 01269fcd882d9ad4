#!/usr/bin/env bash
# The ring of buffers and the stop, measured on the real program:
#   bench/ring_bench.sh tail [DIR] [ROUNDS] [NONCES...]
#       a real file with direct I/O against --bench of the same size, in
#       interleaved rounds: wall time of each and their ratio (the write that
#       is left after the last hash, plus the file's creation).
#   bench/ring_bench.sh stop [DIR] [ROUNDS] [NONCES]
#       SIGINT once the hashing bar passes 50 %: the share of the file the
#       stop line reports on the disk, and whether the same command then
#       finishes a file byte-identical to an uninterrupted run's.
#   bench/ring_bench.sh gpu-stop [ROUNDS] [NONCES]
#       a GPU-only run on the first OpenCL device with its default work-group
#       size (--bench): seconds from SIGINT to the end of the process, for
#       stops at several moments inside a batch.
set -euo pipefail
# The benchmark's files are the same ranges round after round: a ledger of its own, not the machine's.
if [ -z "${KEST_HASHER_STATE_DIR:-}" ]; then
  KEST_HASHER_STATE_DIR="$(mktemp -d /tmp/kest-bench-state-XXXXXX)"
  trap 'rm -rf "$KEST_HASHER_STATE_DIR"' EXIT
  export KEST_HASHER_STATE_DIR
fi
# Job control, so that the runs started in the background keep SIGINT: without it a
# shell starts them with SIGINT ignored, and the program keeps an ignored signal ignored.
set -m
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build"
"$root/scripts/ensure-deps.sh"
[ -f "$bin/CMakeCache.txt" ] || cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bin" --target kest-hasher -j"$(nproc)" >/dev/null
hasher="$bin/kest-hasher"

now() { date +%s.%N; }
seconds_since() { echo "$(now) - $1" | bc; }

# Seconds one run takes, start to end.
timed_run() {
  local t0
  t0="$(now)"
  "$hasher" "$@" >/dev/null
  seconds_since "$t0"
}

tail_bench() {
  local dir="${1:-$bin/bench-files}" rounds="${2:-3}"
  shift $(($# < 2 ? $# : 2))
  local counts=("$@")
  [ ${#counts[@]} -gt 0 ] || counts=(4096 32768)
  mkdir -p "$dir"
  echo "round nonces bench_s real_s real/bench"
  for round in $(seq "$rounds"); do
    for n in "${counts[@]}"; do
      local args=(--id 1 --sn 0 --n "$n" --path "$dir")
      rm -f "$dir/1_0_$n"
      local bench real
      bench="$(timed_run "${args[@]}" --bench)"
      real="$(timed_run "${args[@]}")"
      rm -f "$dir/1_0_$n"
      printf '%s %s %.2f %.2f %.3f\n' "$round" "$n" "$bench" "$real" "$(echo "$real / $bench" | bc -l)"
    done
  done
}

# Waits until `file` has a hashing line at 50 % or more; fails, printing the
# run's output, when the run (`pid`) ended before it.
wait_for_half() {
  until grep -qE 'Hashing: +([5-9][0-9]|100)%' "$1" 2>/dev/null; do
    kill -0 "$2" 2>/dev/null || { cat "$1" >&2; echo "ring_bench: the run ended before 50 %" >&2; return 1; }
    sleep 0.02
  done
}

stop_bench() {
  local dir="${1:-$bin/bench-files}" rounds="${2:-3}" n="${3:-2048}"
  mkdir -p "$dir/reference"
  local name="7_0_$n"
  rm -f "$dir/reference/$name"
  # The stopped file and its reference are the same nonces in two directories.
  local same_range=(--id 7 --sn 0 --n "$n" --allow-overlap)
  "$hasher" "${same_range[@]}" --path "$dir/reference" >/dev/null
  echo "round hashed_at_signal recorded share rerun_identical"
  for round in $(seq "$rounds"); do
    local out="$dir/stop.out"
    rm -f "$dir/$name" "$out"  # the last round's lines must not count
    "$hasher" "${same_range[@]}" --path "$dir" >"$out" 2>&1 &
    local pid=$!
    wait_for_half "$out" "$pid"
    local at
    at="$(grep -oE 'Hashing: +[0-9]+%' "$out" | tail -n 1 | grep -oE '[0-9]+%')"
    kill -INT "$pid"
    wait "$pid" || true
    local recorded
    recorded="$(sed -n 's/^Stopped: \([0-9]*\) of .*/\1/p' "$out")"
    "$hasher" "${same_range[@]}" --path "$dir" >/dev/null
    local same=no
    cmp -s "$dir/$name" "$dir/reference/$name" && same=yes
    printf '%s %s %s/%s %.1f%% %s\n' "$round" "$at" "$recorded" "$n" "$(echo "100 * $recorded / $n" | bc -l)" "$same"
  done
  rm -f "$dir/$name" "$dir/reference/$name" "$dir/stop.out"
}

gpu_stop_bench() {
  local rounds="${1:-2}" n="${2:-8192}"
  unset POCL_MAX_WORK_GROUP_SIZE
  local dir
  dir="$(mktemp -d)"
  "$hasher" --opencl | grep -E 'OCL: +(device|cores)'
  echo "round stop_after_s latency_s"
  for round in $(seq "$rounds"); do
    for delay in 3 10 25; do
      "$hasher" --bench --gpu 0:0:0 --id 1 --sn 0 --n "$n" --path "$dir" >"$dir/out" 2>&1 &
      local pid=$!
      until grep -q 'Starting hashing' "$dir/out" 2>/dev/null; do sleep 0.02; done
      sleep "$delay"
      local t0
      t0="$(now)"
      kill -INT "$pid"
      wait "$pid" || true
      printf '%s %s %.2f\n' "$round" "$delay" "$(seconds_since "$t0")"
    done
  done
  rm -rf "$dir"
}

case "${1:-}" in
  tail) shift; tail_bench "$@" ;;
  stop) shift; stop_bench "$@" ;;
  gpu-stop) shift; gpu_stop_bench "$@" ;;
  *) sed -n '2,15p' "$0"; exit 2 ;;
esac
