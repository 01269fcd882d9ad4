#!/usr/bin/env bash
# The Debian package end to end: builds it from BUILD_DIR, installs it with
# apt, runs what it installed, and removes it again, checking that none of its
# files remain. Needs root and apt; without them it skips (exit status 77).
#   scripts/test-package.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: test-package.sh BUILD_DIR}"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root (CI runs this test as root)"
command -v apt-get >/dev/null || skip "apt-get is missing: not a Debian system"
command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps is missing (package dpkg-dev)"
command -v desktop-file-validate >/dev/null || skip "desktop-file-validate is missing (package desktop-file-utils)"
if dpkg-query -W -f='${Status}' kest-hasher 2>/dev/null | grep -q 'install ok installed'; then
  skip "a kest-hasher package is installed already; this test does not replace it"
fi

work="$(mktemp -d)"
export KEST_HASHER_STATE_DIR="$work/state"  # the ledger: never the real state directory
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then apt-get -o DPkg::Lock::Timeout=120 purge -y -qq kest-hasher >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
apt=(apt-get -o DPkg::Lock::Timeout=120 -y -qq)

package="$("$root/scripts/build-deb.sh" "$build" "$work" | tail -n 1)"
[ -f "$package" ] || fail "no package was made"
echo "built $(basename "$package")"
dpkg-deb -f "$package" Depends | grep -q 'ocl-icd-libopencl1' || fail "Depends does not name ocl-icd-libopencl1"

DEBIAN_FRONTEND=noninteractive "${apt[@]}" install "$package" >/dev/null
installed=1
mapfile -t files < <(dpkg -L kest-hasher | while read -r path; do [ -f "$path" ] && echo "$path"; done)
echo "installed ${#files[@]} files"

# What a user does first.
[ "$(command -v kest-hasher)" = /usr/bin/kest-hasher ] || fail "kest-hasher is not /usr/bin/kest-hasher"
version="$(/usr/bin/kest-hasher --version)"
[ "$version" = "$("$build/kest-hasher" --version)" ] || fail "--version says '$version'"
man -w kest-hasher >/dev/null || fail "man -w kest-hasher finds no page"
for path in /usr/share/bash-completion/completions/kest-hasher /usr/share/zsh/vendor-completions/_kest-hasher \
  /usr/share/fish/vendor_completions.d/kest-hasher.fish /usr/share/applications/kest-hasher.desktop \
  /usr/share/icons/hicolor/64x64/apps/kest-hasher.png; do
  [ -f "$path" ] || fail "$path is not installed"
done

desktop-file-validate /usr/share/applications/kest-hasher.desktop || fail "the desktop entry is not valid"
[ -x "$(command -v "$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' /usr/share/applications/kest-hasher.desktop)")" ] ||
  fail "the desktop entry's program is not on the PATH"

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

"${apt[@]}" purge kest-hasher >/dev/null
installed=0
for path in "${files[@]}"; do
  [ ! -e "$path" ] || fail "$path remains after the package is removed"
done
! dpkg-query -W kest-hasher >/dev/null 2>&1 || dpkg-query -W -f='${Status}' kest-hasher | grep -q 'not-installed' ||
  fail "dpkg still knows the package"
echo "package installs, works and removes cleanly"
