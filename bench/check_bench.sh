#!/usr/bin/env bash
# What `check` costs: a sampled check of a large file (time, bytes read), and
# --deep with direct I/O and from the page cache against the generator alone
# on the same threads.
#   bench/check_bench.sh [DIR] [BIG_NONCES] [DEEP_NONCES] [ROUNDS]
# Hash files it has to make are made with the program itself and removed at the
# end; files already there are used and kept.
set -euo pipefail
# The benchmark's files are the same ranges round after round: a ledger of its own, not the machine's.
export KEST_HASHER_STATE_DIR="${KEST_HASHER_STATE_DIR:-$(mktemp -d /tmp/kest-bench-state-XXXXXX)}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/bench-files}"
big="${2:-65536}"      # 16 GiB
deep="${3:-4096}"      # 1 GiB
rounds="${4:-3}"
threads="$(nproc)"     # the check hashes on every core; so does the generator it is measured against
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
        /usr/bin/time -f "   %e s" "$bin/kest-hasher" --id "$1" --sn 0 --n "$2" --path "$dir" \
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
cat "$file" > /dev/null   # into the page cache for the --ddio runs
# Interleaved repetitions, best of each: other work on the machine only ever slows a run.
# Rates by wall time, and by CPU time (user + system) for how much work each nonce costs.
measure() {  # LABEL COMMAND...
    local label="$1"; shift
    /usr/bin/time -f "%e %U %S" -o "$dir/time.txt" "$@" > "$dir/out.txt" 2>/dev/null
    read -r wall user sys < "$dir/time.txt"
    awk -v l="$label" -v n="$deep" -v w="$wall" -v c="$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" \
        'BEGIN { printf "%s %.0f %.0f %.1f\n", l, n * 60 / w, n * 60 / c, w }' >> "$dir/rates.txt"
}
rm -f "$dir/rates.txt"
for _ in $(seq "$rounds"); do
    measure generator "$bin/bench/kest_raw_generator_bench" "$threads" "$deep"
    measure deep-direct "$bin/kest-hasher" check --json --deep "$file"
    [ "$(jq -r '.files[0].content.state + " " + (.files[0].content.direct_io|tostring)' "$dir/out.txt")" = "correct true" ] \
        || echo "   unexpected report: $(cat "$dir/out.txt")"
    measure deep-cached "$bin/kest-hasher" check --json --deep --ddio "$file"
done
echo "== $deep nonces, $threads threads, best of $rounds (nonces/min by wall time, by CPU time; seconds)"
for label in generator deep-direct deep-cached; do
    grep "^$label " "$dir/rates.txt" | sort -k2 -n -r | head -n 1 | awk '{ printf "   %-12s %8s /min wall %8s /min cpu %7s s\n", $1, $2, $3, $4 }'
done
rm -f "$dir/time.txt" "$dir/report.json" "$dir/out.txt" "$dir/rates.txt"
