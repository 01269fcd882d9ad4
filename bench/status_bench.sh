#!/usr/bin/env bash
# What `status` costs on a directory of many hash files: FILES sparse files of
# 64 nonces (half of them complete, the others with records of 0 or 32), made
# once in DIR by this script, then `status` timed as a table, as
# totals only and as JSON, each ROUNDS times (best taken). Nothing in DIR is
# changed by `status`; the script removes DIR at the end.
#   bench/status_bench.sh [DIR] [FILES] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/status-bench}"
files="${2:-100000}"
rounds="${3:-3}"
bin="$root/build"
[ -f "$bin/CMakeCache.txt" ] || cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bin" --target kest-hasher -j2 >/dev/null
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT

echo "== making $files files in $dir"
python3 - "$dir" "$files" <<'PY'
import os, struct, sys
directory, count = sys.argv[1], int(sys.argv[2])
size = 64 * 262144
for k in range(count):
    fd = os.open(os.path.join(directory, f"7_{k * 64}_64"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.ftruncate(fd, size)  # sparse: only the record is written
    os.pwrite(fd, struct.pack("<II", (64, 0, 32)[k % 3] if k % 4 else 64, 0xFEAFFEAF), size - 8)
    os.close(fd)
for junk in ("notes.txt", "7_1_1_old"):
    open(os.path.join(directory, junk), "w").close()
os.mkfifo(os.path.join(directory, "7_999999999_64"))
PY

best() {  # LABEL ARGS...: the best wall time of ROUNDS runs, output to /dev/null
    local label="$1" fastest="" t
    shift
    for _ in $(seq "$rounds"); do
        t=$( { /usr/bin/time -f "%e" "$bin/kest-hasher" status "$@" >/dev/null; } 2>&1 )
        if [ -z "$fastest" ] || awk "BEGIN{exit !($t < $fastest)}"; then fastest="$t"; fi
    done
    printf '%-28s %s s\n' "$label" "$fastest"
}
echo "== status of $files files, best of $rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
best "table" "$dir"
best "--totals" --totals "$dir"
best "--json" --json "$dir"
"$bin/kest-hasher" status --totals "$dir"
