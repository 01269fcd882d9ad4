#!/usr/bin/env bash
# Builds the Debian packages, both from one build:
#   kest-hasher_VERSION_ARCH.deb      the command line (no desktop libraries)
#   kest-hasher-gui_VERSION_ARCH.deb  the window (depends on kest-hasher)
#   scripts/build-deb.sh [BUILD_DIR [OUTPUT_DIR]]
# BUILD_DIR (default: build/, the tree of run.sh and test.sh) is reused as it
# is: only what changed is built again. When it is not configured yet it is
# configured as run.sh does, so that the three share their objects.
# The packages land in OUTPUT_DIR (default: BUILD_DIR/packages); their paths
# are the last two lines printed, the command line's first. Install with:
#   sudo apt install ./build/packages/kest-hasher_*.deb [./build/packages/kest-hasher-gui_*.deb]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
output="${2:-$build/packages}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build "$build" --target kest-hasher kest-hasher-gui -j"$(nproc)" >&2
mkdir -p "$output"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
rm -f "$output"/kest-hasher_"$version"_*.deb "$output"/kest-hasher-gui_"$version"_*.deb
(cd "$build" && cpack -G DEB -B "$output" >&2)
rm -rf "$output/_CPack_Packages"
for name in kest-hasher kest-hasher-gui; do
  package="$(ls "$output"/"$name"_"$version"_*.deb)"
  echo "$package"
done
