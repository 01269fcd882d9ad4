#!/usr/bin/env bash
# Installs what is missing, builds (Release) if needed, and runs kest-hasher ARGS...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/ensure-deps.sh"
if [ ! -f "$root/build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >&2
fi
# The window (run without arguments) is a program of its own, kest-hasher-gui.
cmake --build "$root/build" --target kest-hasher kest-hasher-gui -j"$(nproc)" >&2
exec "$root/build/kest-hasher" "$@"
