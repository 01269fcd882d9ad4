#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, only the libraries they need, and
# runs each from its seed corpus (fuzz/corpus/<target>/) for SECONDS (default
# 20). Fails on any crash, leak, sanitizer report, slow input or broken
# round trip; the input that did it is kept in build-fuzz/findings/.
#   scripts/fuzz.sh [SECONDS]
# A finding replays with build-fuzz/fuzz/fuzz_<target> FILE. New inputs the
# runs find go to build-fuzz/corpus/, never into the seeds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
dir="$root/build-fuzz"
targets=(size hash_file_name farm_plan gpu_selection command_line)
start=$SECONDS
. "$root/scripts/build-generator.sh"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
fi
mkdir -p "$dir"
cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None -DKEST_BUILD_FUZZ=ON \
      -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF "${launcher[@]}" \
      -DCMAKE_CXX_FLAGS="-O1 -g1 -fno-omit-frame-pointer" >/dev/null
built=$((SECONDS - start))
rm -rf "$dir/findings"
mkdir -p "$dir/findings"
status=0
# Each target is built just before it runs, the small ones first: a finding
# shows before the command line's libraries are built.
for target in "${targets[@]}"; do
  step=$SECONDS
  cmake --build "$dir" -j"$(nproc)" --target "fuzz_$target" >"$dir/build.log" 2>&1 ||
    { tail -50 "$dir/build.log"; exit 1; }
  built=$((built + SECONDS - step))
  corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  # -timeout: one input taking seconds is a fault of its own (a parser that
  # loops); -max_len: users' texts are short.
  if ! ASAN_OPTIONS=detect_leaks=1 "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 -artifact_prefix="$dir/findings/$target-" \
       "$corpus" "$root/fuzz/corpus/$target" >"$dir/$target.log" 2>&1; then
    status=1
    tail -60 "$dir/$target.log" >&2
    echo "== fuzz $target: FAILED (input kept in $dir/findings/)" >&2
  else
    echo "== fuzz $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/$target.log" |
      grep -o '[0-9]*$') inputs, no finding"
  fi
done
echo "== fuzz: build ${built} s, runs $((SECONDS - start - built)) s"
exit "$status"
