#!/usr/bin/env bash
# The sanitizer stages: a ThreadSanitizer build running the tests of the
# threads (pipeline, stop and interrupt, GPU worker) and an AddressSanitizer +
# UndefinedBehaviorSanitizer build running the rest. Each in its own build
# directory, -O1 with line tables only (-g1: a report's stacks still name files and lines;
# full debug information takes a third more to compile), only the test
# programs it runs (no benchmarks, no window). TSan is built with g++, ASan +
# UBSan with clang++, whose instrumented programs run faster (docs/benchmarks.md).
# Every report, from a test program or from a kest-hasher it starts, is
# written to a file; a stage with a report fails and prints it.
#   scripts/sanitizers.sh [tsan|asan]...   (both when none is named)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
supp="$root/tests/sanitizers"
jobs="$(nproc)"
. "$root/scripts/build-generator.sh"
release_references="$root/build/tests/reference_files"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
fi

# Test programs by stage, and the cases each stage runs: a focused set, so
# that both stages together take minutes on a slow two-core host, not the
# whole suite twice.
# TSan runs where the threads meet: the channels and role threads, whole runs
# on one and on several buffers with their stops and failures, a resume, a
# SIGINT inside a buffer, two disks written at once, and the GPU worker beside
# PoCL's threads in two buffer layouts. The hash chain itself is left out of
# its checks (it touches only its thread's work area).
tsan_targets=(test_pipeline test_resume test_interrupt test_plan_run test_gpu_worker test_channel)
tsan_cases='^(Channel\.|Channels/|RoleThread\.|Pipeline\.|PipelineDisk\.|Resume\.StopInsideABuffer|Interrupt\.SigintInsideABuffer|TwoDiskPart\.WritesItsDisksAtOnce|Layouts/GpuWorker\.[A-Za-z]+/(VendorText|Staging)|GpuWorkerInARun\.)'
# A second SIGINT ends the program at once with _exit while its threads run,
# by design: TSan would report those threads as leaked, so this case runs
# apart, without thread-leak reports (races are still reported).
tsan_exit_at_once='^Interrupt\.ASecondSigintEndsAtOnceAndTheFileStillResumes$'
# Four whole files, one of them on one-nonce buffers: the rings of buffers and
# the shared pool cover the same threads in a fraction of the time.
tsan_exclude='^Pipeline\.WholeFilesMatchTheScalarGenerator$'
# ASan + UBSan runs the programs of parsing, buffers, files, checking, the
# window's logic and the GPU host code (unpacking, the context's buffers), on
# PoCL where a device is needed. Left out: the window (Xvfb), the layout cases
# (they only build), the whole runs on PoCL's device, and the cases that are
# minutes under ASan for what other cases already reach: each SIMD unit against
# the scalar generator on up to 64 nonces (every unit's generator still runs in
# KnownNonces.EveryGeneratorGivesThePinnedScoops and
# GenerateNonces.EverySupportedChoiceFillsTheSameSlot), the process races and
# kills, and the larger check and window-job cases (check's reading and its deep
# check run in Check.OnlyDataBelowTheRecordIsChecked, the sampling plan in its
# own cases; the flipped-byte case deep-checks a file three times, minutes
# under ASan).
# Processes.BuffersThatCannotBeAllocatedEndWithStatusOne limits the program's
# address space, and ASan cannot even reserve its shadow memory under it (the
# case runs in ./test.sh).
asan_targets=(test_shabal256 test_noncegen_scalar test_simd test_progress_bar test_hash_file
              test_buffer_plan test_utils test_cli test_known_nonces test_buffer test_check
              test_integrity test_gui_app test_gpu_kernel test_gpu_unpack test_gpu_devices
              test_gpu_limits test_gpu_no_platform)
asan_cases='.'
# The faults thrown mid-buffer with tasks live (a buffer must outlive the work
# handed out on it) run under ASan too, from the programs TSan runs.
asan_fault_targets=(test_pipeline test_gpu_worker)
asan_faults='^(Pipeline\.ASchedulerFault|GpuWorkerInARun\.)'
asan_exclude='^SimdUnit\.FillsTheSameBytesAsScalar|^Processes\.|^Check\.(CompleteFilesOfTheProgramAreCorrectSampledAndDeep|EachKindOfFileIsReportedForWhatItIs|ExitStatuses|OverlapsInTheCommandsReport|AFlippedByteIsFoundWhereItIs|AFileWithoutRecordIsCheckedWhole|DeepCheckAcrossSeveralGroups|FileSystemsWithoutDirectIoAreReadPlainly)$|^HeldFile\.ChangesUnderTheWriterFailTheRun$|^Gui/GuiStopJob\.|^GuiStop\.KeepFileThenStartResumesTheKeptFile$'

labels_of() {
  local IFS='|'
  echo "^($*)\$"
}

# configure DIR FLAGS COMPILER
configure() {
  # A build directory keeps its compiler and generator: one made with others starts again.
  local made_with="$3 ${CMAKE_GENERATOR:-default}"
  [ "$(cat "$1/made-with" 2>/dev/null)" = "$made_with" ] || rm -rf "$1"
  mkdir -p "$1" && echo "$made_with" >"$1/made-with"
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=None -DKEST_BUILD_BENCH=OFF "${launcher[@]}" \
        -DCMAKE_CXX_COMPILER="$3" -DCMAKE_CXX_FLAGS="-O1 -g1 -fno-omit-frame-pointer $2" \
        -DCMAKE_EXE_LINKER_FLAGS="$2" -DCMAKE_SHARED_LINKER_FLAGS="$2" >/dev/null
}

# Fails when the stage left a report; prints every report.
check_reports() {
  local dir="$1" found=0
  for report in "$dir"/report.*; do
    [ -e "$report" ] || continue
    found=1
    echo "==== $report" >&2
    cat "$report" >&2
  done
  return "$found"
}

# run_stage NAME COMPILER FLAGS OPTIONS_VARIABLE OPTIONS CASES EXCLUDE TARGETS...
run_stage() {
  local name="$1" compiler="$2" flags="$3" variable="$4" options="$5" cases="$6" exclude="$7"
  shift 7
  local dir="$root/build-$name" start=$SECONDS
  echo "== $name: building ${*}"
  configure "$dir" "$flags" "$compiler"
  cmake --build "$dir" -j"$jobs" --target make_reference_files "$@" ${extra_targets[@]+"${extra_targets[@]}"} \
    >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log"; return 1; }
  local built=$((SECONDS - start))
  rm -rf "$dir/reports"
  mkdir -p "$dir/reports"
  # The reference files of the Release build (./test.sh made them just before)
  # spare this slower build making them again; without them its fixture does.
  local reuse=()
  if [ -n "$(ls -A "$release_references" 2>/dev/null)" ]; then
    export KEST_REFERENCE_FILES="$release_references"
    reuse=(-FS reference_files)
  fi
  # The long cases first, as in ./test.sh.
  local costs="$dir/Testing/Temporary/CTestCostData.txt"
  [ -f "$costs" ] || { mkdir -p "$(dirname "$costs")" && cp "$root/tests/ctest-costs.txt" "$costs"; }
  local status=0
  (cd "$dir" && env "$variable=$options:log_path=$dir/reports/report" \
     ctest --output-on-failure -j"$jobs" --timeout 900 -L "$(labels_of "$@")" -R "$cases" -E "$exclude" "${reuse[@]}") \
    || status=1
  if declare -F "${name}_more" >/dev/null; then "${name}_more" "$dir" "${reuse[@]}" || status=1; fi
  check_reports "$dir/reports" || { echo "== $name: the sanitizer reported the above" >&2; status=1; }
  echo "== $name: build ${built} s, tests $((SECONDS - start - built)) s"
  return "$status"
}

# The longest history, so that the stacks of a race's earlier side are restored
# and a suppression can see the TBB frames in them.
tsan_options="halt_on_error=0:second_deadlock_stack=1:history_size=7:suppressions=$supp/tsan.supp"
tsan() {
  run_stage tsan g++ "-fsanitize=thread" TSAN_OPTIONS "$tsan_options" "$tsan_cases" "$tsan_exclude|$tsan_exit_at_once" \
    "${tsan_targets[@]}"
}
# tsan_more DIR [CTEST ARGS]: the cases that run apart.
tsan_more() {
  local dir="$1"
  shift
  (cd "$dir" && env "TSAN_OPTIONS=$tsan_options:report_thread_leaks=0:log_path=$dir/reports/report" \
     ctest --output-on-failure --timeout 900 -R "$tsan_exit_at_once" "$@")
}

# use_sigaltstack=0: ASan's alternate signal stack for each thread could not be
# unmapped when PoCL's worker threads ended ("unable to unmap"), which ended
# every program that starts a PoCL device.
asan() {
  local extra_targets=("${asan_fault_targets[@]}")
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$root/build-asan/reports/report"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  run_stage asan clang++ "-fsanitize=address,undefined -fno-sanitize-recover=undefined" ASAN_OPTIONS \
    "detect_leaks=1:strict_string_checks=1:check_initialization_order=1:use_sigaltstack=0" \
    "$asan_cases" "$asan_exclude" "${asan_targets[@]}"
}

# asan_more DIR [CTEST ARGS]: the fault cases of the programs TSan runs.
asan_more() {
  local dir="$1"
  shift
  (cd "$dir" && env "ASAN_OPTIONS=detect_leaks=1:use_sigaltstack=0:log_path=$dir/reports/report" \
     ctest --output-on-failure --timeout 900 -R "$asan_faults" "$@")
}

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(tsan asan)
status=0
for stage in "${stages[@]}"; do
  "$stage" || status=1
done
exit "$status"
