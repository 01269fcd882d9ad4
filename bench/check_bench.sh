#!/usr/bin/env bash
# What `check` costs: a sampled check of a large file (time, bytes read), and
# --deep with direct I/O and from the page cache against the generator alone
# on the same threads.
#   bench/check_bench.sh [DIR] [BIG_NONCES] [DEEP_NONCES] [THREADS]
# Hash files it has to make are made with the program itself and removed at the
# end; files already there are used and kept.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/bench-files}"
big="${2:-65536}"      # 16 GiB
deep="${3:-8192}"      # 2 GiB
threads="${4:-$(nproc)}"
bin="$root/build"
mkdir -p "$dir"
"$root/scripts/ensure-deps.sh"
[ -f "$bin/CMakeCache.txt" ] || cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bin" --target kest-hasher kest_raw_generator_bench -j"$(nproc)" >/dev/null

made=()
make_file() {  # ID NONCES
    local file="$dir/$1_0_$2"
    if [ ! -f "$file" ]; then
        echo "== making $file"
        /usr/bin/time -f "   %e s" "$bin/kest-hasher" --id "$1" --sn 0 --n "$2" --cpu "$threads" --path "$dir" \
            | grep -E 'Generated' || true
        made+=("$file")
    fi
}
cleanup() { [ ${#made[@]} -eq 0 ] || rm -f "${made[@]}"; }
trap cleanup EXIT

field() {  # JSON-FILE JQ-FILTER
    jq -r "$2" "$1"
}

make_file 1 "$big"
file="$dir/1_0_$big"
echo "== sampled check of $file ($(du -h --apparent-size "$file" | cut -f1)), direct i/o, three seeds"
for seed in 1 2 3; do
    /usr/bin/time -f "%e" -o "$dir/time.txt" "$bin/kest-hasher" check --json --seed "$seed" "$file" > "$dir/report.json"
    echo "   seed $seed: $(cat "$dir/time.txt") s, $(field "$dir/report.json" '.files[0].content.bytes_read') bytes read" \
         "in $(field "$dir/report.json" '.files[0].content.checked_scoops') scoops of" \
         "$(field "$dir/report.json" '.files[0].content.checked_nonces') nonces," \
         "content $(field "$dir/report.json" '.files[0].content.state'), exit $(field "$dir/report.json" '.exit_status')"
done

make_file 2 "$deep"
file="$dir/2_0_$deep"
echo "== generator alone, $threads threads, $deep nonces"
"$bin/bench/kest_raw_generator_bench" "$threads" "$deep"
rate() {  # LABEL ARGS...
    local label="$1"; shift
    /usr/bin/time -f "%e" -o "$dir/time.txt" "$bin/kest-hasher" check --json --deep "$@" "$file" > "$dir/report.json" 2>/dev/null
    local seconds; seconds="$(cat "$dir/time.txt")"
    echo "   $label: $deep nonces in $seconds s = $(awk -v n="$deep" -v s="$seconds" 'BEGIN { printf "%.0f", n * 60 / s }') nonces/m," \
         "content $(field "$dir/report.json" '.files[0].content.state')," \
         "direct i/o $(field "$dir/report.json" '.files[0].content.direct_io')"
}
echo "== check --deep"
rate "direct i/o"
cat "$file" > /dev/null   # into the page cache
rate "page cache (--ddio)" --ddio
rm -f "$dir/time.txt" "$dir/report.json"
