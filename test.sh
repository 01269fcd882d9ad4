#!/usr/bin/env bash
# Installs what is missing, builds everything (Release), and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/ensure-deps.sh"
# KEST_WARNINGS_AS_ERRORS=ON (CI sets it) makes every compiler warning an error.
if [ ! -f "$root/build/CMakeCache.txt" ] || [ -n "${KEST_WARNINGS_AS_ERRORS:-}" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release \
        ${KEST_WARNINGS_AS_ERRORS:+-DKEST_WARNINGS_AS_ERRORS="$KEST_WARNINGS_AS_ERRORS"}
fi
cmake --build "$root/build" -j"$(nproc)"
# A second OpenCL implementation for the GPU tests (they skip without it).
"$root/scripts/intel-opencl-runtime.sh" "$root/build/intel-opencl"
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" "$@"
