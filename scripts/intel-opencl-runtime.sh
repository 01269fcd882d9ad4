#!/usr/bin/env bash
# Fetches Intel's OpenCL runtime for CPUs (a second, independent OpenCL
# implementation beside PoCL) from its Python wheels into a folder of the build
# tree, for the tests only: nothing is installed on the system. The wheels are
# pinned by version and by SHA-256; a download that does not match is refused.
#
#   scripts/intel-opencl-runtime.sh DEST
#
# Afterwards DEST/vendors holds an ICD file naming DEST/lib/libintelocl.so, so
# that OCL_ICD_VENDORS=DEST/vendors with LD_LIBRARY_PATH=DEST/lib selects it
# through the ordinary ICD loader. The runtime needs the oneTBB of its wheel
# (newer than Debian's): with LD_LIBRARY_PATH set, the process loads that one.
# Exits 0 with DEST/unavailable (one line: why) when it cannot be had.
set -euo pipefail
dest="$(mkdir -p "$1" && cd "$1" && pwd)"

pins=(
  "intel-opencl-rt 2025.0.4 intel_opencl_rt-2025.0.4-py2.py3-none-manylinux_2_28_x86_64.whl 4cd8666bb37048a160ee419152de55f7a913b60e7bd09a3c666e72e5d60abe9a"
  "intel-cmplr-lib-rt 2025.0.4 intel_cmplr_lib_rt-2025.0.4-py2.py3-none-manylinux_2_28_x86_64.whl 440cf7cad2ed16f6a0a4589b03447b2d4fdae4f630ea26a4510e1cf5b40b1f1d"
  "tbb 2022.0.0 tbb-2022.0.0-py2.py3-none-manylinux_2_28_x86_64.whl 15a15a4e3ea4c3f3198bdb3c55fac75c589e15ed2ad0bbb080900d355c5b017e"
)
stamp="$dest/ready-2025.0.4"
[ -f "$stamp" ] && exit 0

unavailable() {
  echo "$1" > "$dest/unavailable"
  echo "Intel's OpenCL CPU runtime is not available for the tests: $1" >&2
  exit 0
}

rm -f "$dest/unavailable"
mkdir -p "$dest/wheels" "$dest/lib" "$dest/vendors"
command -v python3 >/dev/null || unavailable "python3 is missing"
python3 -m pip --version >/dev/null 2>&1 || unavailable "pip is missing (Debian package python3-pip)"
for pin in "${pins[@]}"; do
  read -r name version file sha <<<"$pin"
  if [ ! -f "$dest/wheels/$file" ]; then
    python3 -m pip download --quiet --no-deps --only-binary=:all: --platform manylinux_2_28_x86_64 \
      --python-version 3.11 "$name==$version" -d "$dest/wheels" >/dev/null 2>&1 ||
      unavailable "pip could not download $name==$version"
  fi
  echo "$sha  $dest/wheels/$file" | sha256sum --check --quiet >/dev/null 2>&1 || {
    rm -f "$dest/wheels/$file"
    unavailable "$file does not have its pinned SHA-256"
  }
  # Only the shared libraries and the runtime's own data files; the wheels
  # store each library once per name, and no links are needed but the sonames.
  python3 - "$dest/wheels/$file" "$dest/lib" <<'PY' || unavailable "cannot unpack $file"
import os, re, sys, zipfile
wheel, lib = sys.argv[1], sys.argv[2]
keep = re.compile(r"\.data/data/lib/([^/]+)$")
# The ICD loader's own copy, debugger scripts, and second copies of libraries
# under names nothing asks for (the wheels hold real copies, not links).
skip = re.compile(r"^(libOpenCL\.so.*|.*-gdb\.py|libtbbmalloc_proxy.*|libtbbbind.*|icx-lto\.so"
                  r"|libintelocl\.so\..*|libcommon_clang\.so|libtbb\.so|libtbb\.so\.12\..*"
                  r"|libtbbmalloc\.so|libtbbmalloc\.so\.2\..*|libintlc\.so)$")
with zipfile.ZipFile(wheel) as z:
    for member in z.namelist():
        m = keep.search(member)
        if not m or skip.match(m.group(1)):
            continue
        target = os.path.join(lib, m.group(1))
        with z.open(member) as src, open(target + ".part", "wb") as out:
            out.write(src.read())
        os.replace(target + ".part", target)
PY
done
echo "$dest/lib/libintelocl.so" > "$dest/vendors/intel-cpu.icd"
rm -rf "$dest/wheels"  # unpacked: the stamp keeps them from being fetched again
touch "$stamp"
