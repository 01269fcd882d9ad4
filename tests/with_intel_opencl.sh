#!/bin/sh
# Runs a GPU test program on Intel's OpenCL CPU runtime from the build tree
# (scripts/intel-opencl-runtime.sh DIR fetches it) through the ordinary ICD
# loader, instead of the system's OpenCL (PoCL). When DIR lacks the runtime the
# program still runs, and its cases skip with the reason.
#   with_intel_opencl.sh DIR PROGRAM [ARGS...]
# Without KEST_OPENCL_UNDER_TEST=intel in the environment it only runs PROGRAM.
dir="$1"
shift
[ "${KEST_OPENCL_UNDER_TEST:-}" = intel ] || exec "$@"
export KEST_INTEL_OPENCL_DIR="$dir"
if [ -f "$dir/vendors/intel-cpu.icd" ]; then
  export OCL_ICD_VENDORS="$dir/vendors"
  export LD_LIBRARY_PATH="$dir/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
exec "$@"
