#!/usr/bin/env bash
# Installs what is missing, builds (Release) if needed, and runs kest-hasher ARGS...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/ensure-deps.sh"
. "$root/scripts/build-generator.sh"
if [ ! -f "$root/build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >&2
fi
# The window is a program of its own, kest-hasher-gui, built only when it is
# asked for (no arguments, or --gui): a command needs none of it.
targets=(kest-hasher)
window=$(($# == 0))
for arg in "$@"; do
  case "$arg" in --gui | -g) window=1 ;; esac
done
[ "$window" -eq 0 ] || targets+=(kest-hasher-gui)
cmake --build "$root/build" --target "${targets[@]}" -j"$(nproc)" >&2
exec "$root/build/kest-hasher" "$@"
