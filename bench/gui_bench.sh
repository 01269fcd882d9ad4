#!/usr/bin/env bash
# What the open window costs: CPU time of its thread per second of wall time
# while idle and while a job runs, and a benchmark job started from the window
# against the same job from the command line (nonces per minute).
# Runs on a virtual display; needs xvfb-run, xdotool, and a Release build.
# Usage: bench/gui_bench.sh [NONCES] [ROUNDS]     (defaults: 8192 nonces, 2 rounds)
set -euo pipefail
# The benchmark's files are the same ranges round after round: a ledger of its own, not the machine's.
export KEST_HASHER_STATE_DIR="${KEST_HASHER_STATE_DIR:-$(mktemp -d /tmp/kest-bench-state-XXXXXX)}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
hasher="$root/build/kest-hasher"
close_window="$root/build/tests/window/close_window"
nonces="${1:-8192}"
rounds="${2:-2}"
cores="$(nproc)"

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 720x800x24" "$0" "$@"
fi

work="$(mktemp -d /var/tmp/kest_gui_bench_XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Places on the 720x800 window (see tests/window/window_test.sh).
START=(647 25); ID_FIELD=(180 136); NONCES_FIELD=(500 140); AUTO_HASHING=(34 222)
CPU_FIELD=(180 314); BENCHMARK=(28 457); DIRECT_IO=(318 457); COPY=(636 649)

click() { xdotool mousemove "$1" "$2" click 1; sleep 0.3; }
replace_text() {
  click "$1" "$2"
  xdotool keydown ctrl+a; sleep 0.2; xdotool keyup ctrl+a
  xdotool type --delay 30 "$3"; sleep 0.3
}
# CPU seconds (user + system) of the window's drawing: its main thread and
# the software renderer's threads (Mesa's llvmpipe), not the hashing threads.
window_cpu_seconds() {
  local total=0 task
  for task in /proc/"$pid"/task/*; do
    if [ "$(basename "$task")" = "$pid" ] || grep -q '^llvmpipe' "$task/comm" 2>/dev/null; then
      total="$(awk -v t="$total" -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print t + ($12 + $13) / hz }' \
        "$task/stat" 2>/dev/null || echo "$total")"
    fi
  done
  echo "$total"
}
# Window CPU seconds per wall second over $1 seconds.
window_cpu_per_second() {
  local before after
  before="$(window_cpu_seconds)"
  sleep "$1"
  after="$(window_cpu_seconds)"
  awk -v a="$after" -v b="$before" -v s="$1" 'BEGIN { printf "%.4f", (a - b) / s }'
}
rate_of_last_run() { grep -o '[0-9]* nonces/m\.' "$1" | tail -1 | cut -d' ' -f1; }
# The window's log, through its Copy button (input: not while the window's CPU time is measured).
log_text() { click "${COPY[@]}"; xclip -o -selection clipboard 2>/dev/null; }

echo "machine: $cores cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" "$hasher" > "$work/window.out" 2>&1 &
pid=$!
for _ in $(seq 1 120); do
  window="$(xdotool search --name '^KEST Hasher$' 2>/dev/null | head -1)" && [ -n "$window" ] && break
  sleep 0.5
done
until log_text | grep -qE '^Detected [0-9]+ GPU|^No GPUs detected'; do sleep 1; done
sleep 2
echo "window idle, before any job (no timer once the GPU detection has answered): $(window_cpu_per_second 20) CPU s/s"

replace_text "${ID_FIELD[@]}" 7
replace_text "${NONCES_FIELD[@]}" "$nonces"
click "${AUTO_HASHING[@]}"
replace_text "${CPU_FIELD[@]}" "$cores"
click "${BENCHMARK[@]}"
click "${DIRECT_IO[@]}"

window_rates=()
cli_rates=()
for round in $(seq 1 "$rounds"); do
  click "${START[@]}"         # the log starts anew with each job
  sleep 2
  during="$(window_cpu_per_second 5)"
  until log_text > "$work/window.log" && grep -q '^Hashing completed!$' "$work/window.log"; do sleep 2; done
  window_rates+=("$(rate_of_last_run "$work/window.log")")
  echo "round $round: window thread during the job: $during CPU s/s; job from the window: ${window_rates[-1]} nonces/min"

  "$hasher" --bench --ddio --id 7 --sn 0 --n "$nonces" --cpu "$cores" --path "$work/home" > "$work/cli.out" 2>&1
  cli_rates+=("$(rate_of_last_run "$work/cli.out")")
  echo "round $round: same job from the command line: ${cli_rates[-1]} nonces/min"
done
sleep 2
echo "window idle, after a job (no timer): $(window_cpu_per_second 20) CPU s/s"

"$close_window" "$window"
wait "$pid" || true
pid=""
awk -v w="${window_rates[*]}" -v c="${cli_rates[*]}" 'BEGIN {
  n = split(w, wr, " "); split(c, cr, " "); ws = 0; cs = 0
  for (i = 1; i <= n; i++) { ws += wr[i]; cs += cr[i] }
  printf "mean: window %.0f nonces/min, command line %.0f nonces/min, ratio %.3f\n", ws / n, cs / n, ws / cs
}'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
