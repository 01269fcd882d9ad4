#!/usr/bin/env bash
# Installs what is missing, builds everything (Release), and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/ensure-deps.sh"
if [ ! -f "$root/build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$root/build" -j"$(nproc)"
# A second OpenCL implementation for the GPU tests (they skip without it).
"$root/scripts/intel-opencl-runtime.sh" "$root/build/intel-opencl"
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" "$@"
