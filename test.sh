#!/usr/bin/env bash
# Installs what is missing, builds everything (Release), and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/ensure-deps.sh"
. "$root/scripts/build-generator.sh"
# KEST_WARNINGS_AS_ERRORS=ON (CI sets it) makes every compiler warning an error.
if [ ! -f "$root/build/CMakeCache.txt" ] || [ -n "${KEST_WARNINGS_AS_ERRORS:-}" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release \
        ${KEST_WARNINGS_AS_ERRORS:+-DKEST_WARNINGS_AS_ERRORS="$KEST_WARNINGS_AS_ERRORS"}
fi
cmake --build "$root/build" -j"$(nproc)"
# A second OpenCL implementation for the GPU tests (they skip without it).
"$root/scripts/intel-opencl-runtime.sh" "$root/build/intel-opencl"
cd "$root/build"
# ctest starts the longest cases first when it knows their times; a fresh build
# knows none, and a long case started last makes the suite's tail. The seed
# gives it the times of the long cases on a slow two-core host.
costs=Testing/Temporary/CTestCostData.txt
[ -f "$costs" ] || { mkdir -p "$(dirname "$costs")" && cp "$root/tests/ctest-costs.txt" "$costs"; }
ctest --output-on-failure -j"$(nproc)" "$@"
