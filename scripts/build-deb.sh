#!/usr/bin/env bash
# Builds the Debian package: kest-hasher_VERSION_ARCH.deb.
#   scripts/build-deb.sh [BUILD_DIR [OUTPUT_DIR]]
# BUILD_DIR (default: build-deb/) is configured for Release without the tests
# when it is not configured yet; an existing build directory is used as it is.
# The package lands in OUTPUT_DIR (default: BUILD_DIR/packages); its path is
# the last line printed. Install it with: sudo apt install ./kest-hasher_*.deb
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-deb}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
output="${2:-$build/packages}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF \
    "${launcher[@]}" >&2
fi
cmake --build "$build" --target kest-hasher -j"$(nproc)" >&2
mkdir -p "$output"
(cd "$build" && cpack -G DEB -B "$output" >&2)
rm -rf "$output/_CPack_Packages"
package="$(ls -t "$output"/kest-hasher_*.deb | head -n 1)"
echo "$package"
