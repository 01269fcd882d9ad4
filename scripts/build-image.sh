#!/usr/bin/env bash
# Builds the container image kest-hasher:VERSION (packaging/Containerfile) from
# the command-line package that scripts/build-deb.sh makes (reusing build/).
#   scripts/build-image.sh [BUILD_DIR]
# Uses podman when it is installed, else buildah (no daemon needed; set
# BUILDAH_ISOLATION=chroot inside a container), else docker.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tool="$(command -v podman || command -v buildah || command -v docker || true)"
[ -n "$tool" ] || { echo "Error: none of podman, buildah or docker is installed" >&2; exit 1; }
build=(build)
[ "$(basename "$tool")" = buildah ] && build=(bud)

packages="$("$root/scripts/build-deb.sh" "$@")"
package="$(grep '/kest-hasher_[^/]*\.deb$' <<< "$packages" | tail -n 1)"
name="$(basename "$package" .deb)"           # kest-hasher_VERSION_ARCH
version="$(cut -d_ -f2 <<< "$name")"
arch="$(cut -d_ -f3 <<< "$name")"
context="$(mktemp -d)"
trap 'rm -rf "$context"' EXIT
cp "$package" "$context/"
"$tool" "${build[@]}" -f "$root/packaging/Containerfile" --build-arg VERSION="$version" --build-arg ARCH="$arch" \
  -t "kest-hasher:$version" "$context" >&2
echo "kest-hasher:$version"
