#!/usr/bin/env bash
# The Debian packages end to end. Builds both from BUILD_DIR and checks what
# needs no root: the command-line package depends on no desktop library, the
# window's package depends on it, and the container recipe installs the very
# file the build made. Then, as root: installs the command-line package alone
# (no desktop library in its dependencies nor in its program's libraries),
# runs it, checks its service unit with systemd-analyze, adds the window's
# package, and removes both, checking that none of their files remain.
# Without root or apt the installing half skips (exit status 77).
#   scripts/test-package.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: test-package.sh BUILD_DIR}"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps is missing (package dpkg-dev)"
# The libraries of a desktop: none of them may come with the command line.
desktop_libraries='libgtk|libgdk|libglfw|libopengl|libgl1|libglx|libegl|libx11|libwayland|libimgui'

work="$(mktemp -d)"
export KEST_HASHER_STATE_DIR="$work/state"  # the ledger: never the real state directory
installed=()
cleanup() {
  if [ ${#installed[@]} -gt 0 ]; then
    apt-get -o DPkg::Lock::Timeout=120 purge -y -qq "${installed[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
apt=(apt-get -o DPkg::Lock::Timeout=120 -y -qq)

mapfile -t packages < <("$root/scripts/build-deb.sh" "$build" "$work" | tail -n 2)
cli_package="${packages[0]}"
gui_package="${packages[1]}"
[ -f "$cli_package" ] && [ -f "$gui_package" ] || fail "the two packages were not made: ${packages[*]}"
echo "built $(basename "$cli_package") and $(basename "$gui_package")"
version="$(dpkg-deb -f "$cli_package" Version)"

# Dependencies: the command line's have OpenCL's loader and nothing of a desktop.
cli_depends="$(dpkg-deb -f "$cli_package" Depends)"
grep -q 'ocl-icd-libopencl1' <<< "$cli_depends" || fail "kest-hasher's Depends does not name ocl-icd-libopencl1"
! grep -qE "$desktop_libraries" <<< "$cli_depends" || fail "kest-hasher depends on a desktop library: $cli_depends"
gui_depends="$(dpkg-deb -f "$gui_package" Depends)"
grep -qF "kest-hasher (= $version)" <<< "$gui_depends" || fail "kest-hasher-gui does not depend on kest-hasher $version"
grep -q 'libglfw3' <<< "$gui_depends" || fail "kest-hasher-gui's Depends does not name libglfw3"

# The container recipe copies and installs the file this build made (its
# version and architecture as build-image.sh passes them), and not the window.
recipe="$root/packaging/Containerfile"
arch="$(dpkg-deb -f "$cli_package" Architecture)"
expand() { sed -e "s/\${VERSION}/$version/g" -e "s/\${ARCH}/$arch/g" "$recipe"; }
grep -qE '^FROM debian:' "$recipe" || fail "the container recipe does not start from Debian"
expand | grep -qE "^COPY $(basename "$cli_package") " || fail "the container recipe does not copy $(basename "$cli_package")"
expand | grep -qF "apt-get install -y --no-install-recommends /tmp/$(basename "$cli_package")" ||
  fail "the container recipe does not install $(basename "$cli_package")"
! grep -q 'kest-hasher-gui' "$recipe" || fail "the container recipe names the window's package"
grep -qF 'kest-hasher:$version' "$root/scripts/build-image.sh" || fail "build-image.sh does not tag kest-hasher:VERSION"
# Examples that run it name this version's image.
for example in "$root"/docs/examples/*.yaml; do
  [ -f "$example" ] || continue
  while read -r image; do
    [[ "$image" == *kest-hasher:"$version" ]] || fail "$(basename "$example") runs the image $image, not kest-hasher:$version"
  done < <(sed -n 's/^[[:space:]-]*image:[[:space:]]*//p' "$example")
done

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root (CI runs this test as root)"
command -v apt-get >/dev/null || skip "apt-get is missing: not a Debian system"
command -v desktop-file-validate >/dev/null || skip "desktop-file-validate is missing (package desktop-file-utils)"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is missing (package systemd)"
for name in kest-hasher kest-hasher-gui; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
    skip "a $name package is installed already; this test does not replace it"
  fi
done
installed_files() { dpkg -L "$1" | while read -r path; do [ -f "$path" ] && echo "$path"; done; }

# The command line alone.
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install "$cli_package" >/dev/null
installed=(kest-hasher)
mapfile -t files < <(installed_files kest-hasher)
echo "installed kest-hasher: ${#files[@]} files"
closure="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances kest-hasher | grep -v '^ ' | sort -u)"
! grep -qE "^($desktop_libraries)" <<< "$closure" ||
  fail "installing kest-hasher brings desktop libraries: $(grep -E "^($desktop_libraries)" <<< "$closure" | tr '\n' ' ')"
libraries="$(ldd /usr/bin/kest-hasher)"
! grep -qE "$desktop_libraries" <<< "$libraries" || fail "/usr/bin/kest-hasher loads desktop libraries: $libraries"
[ ! -e /usr/bin/kest-hasher-gui ] || fail "kest-hasher installed the window's program"

# What a user does first.
[ "$(command -v kest-hasher)" = /usr/bin/kest-hasher ] || fail "kest-hasher is not /usr/bin/kest-hasher"
[ "$(/usr/bin/kest-hasher --version)" = "kest-hasher $version" ] || fail "--version says '$(/usr/bin/kest-hasher --version)'"
man -w kest-hasher >/dev/null || fail "man -w kest-hasher finds no page"
for path in /usr/share/bash-completion/completions/kest-hasher /usr/share/zsh/vendor-completions/_kest-hasher \
  /usr/share/fish/vendor_completions.d/kest-hasher.fish /usr/lib/systemd/system/kest-hasher@.service; do
  [ -f "$path" ] || fail "$path is not installed"
done
mkdir -p "$work/out"
/usr/bin/kest-hasher --id 7 --sn 0 --n 8 --ddio --progress none --path "$work/out" >"$work/run.log" 2>&1 ||
  fail "the installed program did not make a file: $(cat "$work/run.log")"
/usr/bin/kest-hasher check "$work/out/7_0_8" >"$work/check.log" 2>&1 || fail "its file does not check: $(cat "$work/check.log")"
# Without a command it says where the window is.
status=0
message="$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/kest-hasher 2>&1 >/dev/null)" || status=$?
[ "$status" -eq 1 ] && grep -qF "install the package kest-hasher-gui" <<< "$message" ||
  fail "kest-hasher without a command and without its window: status $status, '$message'"

# The service unit, for an instance (a plan named farm), as systemd would load it.
mkdir -p "$work/units"
cp /usr/lib/systemd/system/kest-hasher@.service "$work/units/kest-hasher@farm.service"
verified="$(systemd-analyze verify "$work/units/kest-hasher@farm.service" 2>&1)" ||
  fail "systemd-analyze verify failed: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify warns: $verified"

# The bash completion offers exactly the options --help lists (and check's those of check --help).
help_options() { /usr/bin/kest-hasher "$@" --help | grep -oE '^\s+-[^[:space:]<=]+' | tr -d ' ' | tr ',' '\n' | sort; }
completion_options() {
  sed -n "s/^$1='\(.*\)'\$/\1/p" /usr/share/bash-completion/completions/kest-hasher | tr ' ' '\n' | sort
}
diff <(help_options) <(completion_options _kest_hasher_options) || fail "bash completion and --help list different options"
diff <(help_options check) <(completion_options _kest_hasher_check_options) ||
  fail "bash completion and check --help list different options"
if [ -f /usr/share/bash-completion/bash_completion ]; then
  offered="$(bash -c 'source /usr/share/bash-completion/bash_completion
    source /usr/share/bash-completion/completions/kest-hasher
    COMP_WORDS=(kest-hasher --al); COMP_CWORD=1; COMP_LINE="kest-hasher --al"; COMP_POINT=${#COMP_LINE}
    _kest_hasher; echo "${COMPREPLY[*]}"')"
  [ "$offered" = "--allow-overlap" ] || fail "completing --al offers '$offered'"
fi

# The window on top.
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install "$gui_package" >/dev/null
installed=(kest-hasher-gui kest-hasher)
mapfile -t gui_files < <(installed_files kest-hasher-gui)
echo "installed kest-hasher-gui: ${#gui_files[@]} files"
for path in /usr/share/applications/kest-hasher.desktop /usr/share/icons/hicolor/64x64/apps/kest-hasher.png; do
  [ -f "$path" ] || fail "$path is not installed"
done
[ "$(/usr/bin/kest-hasher-gui --version)" = "kest-hasher-gui $version" ] || fail "kest-hasher-gui --version is wrong"
man -w kest-hasher-gui >/dev/null || fail "man -w kest-hasher-gui finds no page"
desktop-file-validate /usr/share/applications/kest-hasher.desktop || fail "the desktop entry is not valid"
[ -x "$(command -v "$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' /usr/share/applications/kest-hasher.desktop)")" ] ||
  fail "the desktop entry's program is not on the PATH"
# kest-hasher without a command now starts the installed window (here without a display: its own error).
message="$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 /usr/bin/kest-hasher 2>&1 >/dev/null)" || true
grep -q '^Failed to start GUI: .*DISPLAY' <<< "$message" || fail "kest-hasher did not start the window: '$message'"

"${apt[@]}" purge kest-hasher-gui kest-hasher >/dev/null
installed=()
for path in "${files[@]}" "${gui_files[@]}"; do
  [ ! -e "$path" ] || fail "$path remains after the packages are removed"
done
for name in kest-hasher kest-hasher-gui; do
  ! dpkg-query -W "$name" >/dev/null 2>&1 || dpkg-query -W -f='${Status}' "$name" | grep -q 'not-installed' ||
    fail "dpkg still knows $name"
done
echo "packages install, work and remove cleanly; the command line alone brings no desktop library"
