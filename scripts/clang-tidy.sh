#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: bugprone, concurrency, performance) on every
# source of src/ and the project headers they include, from a build's
# compile_commands.json. Fails, printing them, on any finding.
#   scripts/clang-tidy.sh [BUILD_DIR]   (default: build; configured when it is not)
# The tests are not checked. A finding that is wrong for a line is silenced on
# that line with // NOLINT(check-name) and a reason.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
start=$SECONDS
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# Sources generated into the build (the kernel's text, the logo) are left out:
# only files under src/ are named.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
# The compile commands are g++'s: a warning option clang does not know is no error here.
run-clang-tidy -quiet -p "$build" -j "$(nproc)" -extra-arg=-Wno-unknown-warning-option "^$root/src/" >"$log" 2>&1 ||
  status=$?
# clang-tidy colours its output even into a file; findings are counted without it.
sed -i 's/\x1b\[[0-9;]*m//g' "$log"
findings="$(grep -cE '^[^ ].*: (warning|error): ' "$log" || true)"
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  grep -vE '^(clang-tidy|[0-9]+ warnings? generated|Suppressed [0-9]+ warnings|Use -header-filter)' "$log" >&2 || true
  echo "== clang-tidy: $findings findings (status $status), $((SECONDS - start)) s" >&2
  exit 1
fi
echo "== clang-tidy: clean, $((SECONDS - start)) s"
