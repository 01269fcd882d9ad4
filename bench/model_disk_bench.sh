#!/usr/bin/env bash
# One file on a model hard disk, against dd's sequential rate on the same disk:
#   bench/model_disk_bench.sh [--iops N] [--mib M] [--nonces K] [--dd-mib D] [--dir DIR]
#                             [--stage-mib S] [--no-build] [-- HASHER_OPTION...]
# Makes a small ext4 file system on a loop device (a sparse image under DIR, default /var/tmp)
# and holds writes to the device with the blkio cgroup (v1) to N requests/s and M MiB/s, as a
# hard disk that charges a seek per request (defaults 200 and 20). Then, inside the cgroup:
#   dd       `dd oflag=direct bs=64M` of D MiB (default 256): the disk's sequential rate;
#   hasher   kest-hasher --n K (default 8192 nonces, 2 GiB) with its default memory.
# Prints the commands, each one's MiB/s, the hasher's ratio to dd, and the write requests per
# GiB that the block layer completed for the run (from /sys/block/loopN/stat) beside the
# hasher's own count (its --verbose end line). HASHER_OPTIONs go to the run (`--cpu 1`,
# `--mem 256MiB`). --stage-mib S: the run stages its slabs in a directory beside the image, on the
# unthrottled disk of DIR, with --stage DIR:SMiB (two slabs in S MiB); its moves' lines are printed.
# Last, by arithmetic from the run's own mean request size: the share of a real disk of 8 ms per
# request and 200 MB/s that such requests get. Runs as root (itself again through sudo when not); on any exit, Ctrl-C
# included, it removes the cgroup, the mount, the loop device and the image.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build"
hasher="$bin/kest-hasher"
nonce_bytes=262144

exec 3>&2
die() { echo "model_disk_bench: $*" >&3; exit 1; }
usage() { sed -n '2,15p' "$0" >&2; exit 2; }

iops=200 mib=20 nonces=8192 dd_mib=256 parent=/var/tmp build=yes stage_mib=
hasher_opts=()
original_args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --iops) iops="${2:?--iops needs requests per second}"; shift 2 ;;
    --mib) mib="${2:?--mib needs MiB per second}"; shift 2 ;;
    --nonces) nonces="${2:?--nonces needs a count}"; shift 2 ;;
    --dd-mib) dd_mib="${2:?--dd-mib needs MiB}"; shift 2 ;;
    --dir) parent="${2:?--dir needs a directory}"; shift 2 ;;
    --stage-mib) stage_mib="${2:?--stage-mib needs MiB}"; shift 2 ;;
    --no-build) build=no; shift ;;
    --) shift; hasher_opts=("$@"); break ;;
    *) usage ;;
  esac
done
for value in "$iops" "$mib" "$nonces" "$dd_mib"; do
  [[ "$value" =~ ^[1-9][0-9]*$ ]] || die "'$value' is not a positive whole number"
done
[ $((nonces % 64)) -eq 0 ] || die "--nonces must be a multiple of 64 (whole 4096-byte sectors), not $nonces"
[ $((dd_mib % 64)) -eq 0 ] || die "--dd-mib must be a multiple of 64 (dd writes blocks of 64 MiB), not $dd_mib"

if [ "$build" = yes ]; then
  "$root/scripts/ensure-deps.sh"
  [ -f "$bin/CMakeCache.txt" ] || cmake -S "$root" -B "$bin" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$bin" --target kest-hasher -j"$(nproc)" >/dev/null
fi
[ -x "$hasher" ] || die "$hasher is missing (run without --no-build)"
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" --no-build "${original_args[@]}"
fi
for tool in mkfs.ext4 losetup mount umount mountpoint dd awk; do
  command -v "$tool" >/dev/null || die "$tool is missing (util-linux, e2fsprogs, coreutils, gawk)"
done

now() { date +%s.%N; }
calc() { awk -v CONVFMT=%.10g "BEGIN { printf \"%s\", $1 }"; }
show_command() { printf '$'; printf ' %q' "$@"; printf '\n'; }

# --- Everything made below is undone here, on any exit -------------------------------------
work="" cgroup="" loop="" mnt="" majmin=""
cleanup() {
  set +e
  trap - INT TERM
  if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
    if [ -n "$majmin" ]; then
      echo "$majmin 0" >"$cgroup/blkio.throttle.write_bps_device"
      echo "$majmin 0" >"$cgroup/blkio.throttle.write_iops_device"
    fi
    local pid
    while read -r pid; do kill -TERM "$pid" 2>/dev/null; done <"$cgroup/cgroup.procs"
    for _ in $(seq 100); do [ -n "$(cat "$cgroup/cgroup.procs")" ] || break; sleep 0.1; done
    rmdir "$cgroup" || echo "model_disk_bench: could not remove the cgroup $cgroup" >&3
  fi
  [ -n "$mnt" ] && mountpoint -q "$mnt" && umount "$mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  if [ -n "$mnt" ] && mountpoint -q "$mnt"; then
    echo "model_disk_bench: $mnt is still mounted: $work left in place" >&3
    return
  fi
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "model_disk_bench: interrupted, cleaning up" >&3; exit 130' INT
trap 'exit 143' TERM

# Runs a command inside the cgroup, in the background so that a signal is handled at once.
in_cgroup() {
  ( echo "$BASHPID" >"$cgroup/cgroup.procs" && exec "$@" 3>&- ) &
  wait "$!"
}

# Completed write requests and 512-byte sectors written of the loop device.
device_writes() { awk '{ print $5, $7 }' "/sys/block/$(basename "$loop")/stat"; }

main() {
  local parent_group
  parent_group="$(awk '$3 == "cgroup" && $4 ~ /(^|,)blkio(,|$)/ { print $2; exit }' /proc/self/mounts)"
  [ -f "${parent_group:-/nonexistent}/blkio.throttle.write_iops_device" ] ||
    die "no blkio cgroup controller (v1) is mounted: writes cannot be held to a number of requests"
  mkdir -p "$parent" || die "cannot create $parent"
  work="$(mktemp -d "$parent/kest-model-disk.XXXXXX")"
  # A ledger of its own: the machine's would keep the run's file, and refuse the next run's.
  export KEST_HASHER_STATE_DIR="$work/state"
  local file_bytes=$((nonces * nonce_bytes)) image="$work/disk.img"
  # ext4's journal and inode tables, the dd file beside, and the 2 MiB a run keeps free.
  local image_bytes=$(((file_bytes + dd_mib * 1048576) / 1048576 * 105 / 100 * 1048576 + 128 * 1048576))
  echo "Binary: $hasher ($("$hasher" --version 2>&1 | head -n 1))"
  truncate -s "$image_bytes" "$image"
  mkfs.ext4 -q -F -m 0 "$image" || die "mkfs.ext4 failed on $image"
  loop="$(losetup --find --show "$image")" || die "losetup could not attach $image"
  mnt="$work/mnt"
  mkdir "$mnt"
  mount "$loop" "$mnt" || die "cannot mount $loop on $mnt"
  majmin="$(cat "/sys/class/block/$(basename "$loop")/dev")"
  cgroup="$parent_group/kest-model-disk.$$"
  mkdir "$cgroup" || die "cannot create the cgroup $cgroup"
  echo "$majmin $((mib * 1048576))" >"$cgroup/blkio.throttle.write_bps_device"
  echo "$majmin $iops" >"$cgroup/blkio.throttle.write_iops_device"
  echo "Model disk: $loop ($majmin) on $image, writes held to $iops requests/s and $mib MiB/s (blkio v1: $cgroup)"

  local dd_command=(dd if=/dev/zero of="$mnt/dd" bs=64M count=$((dd_mib / 64)) oflag=direct status=none)
  show_command "${dd_command[@]}"
  local t0 dd_s
  t0="$(now)"
  in_cgroup "${dd_command[@]}" || die "dd failed"
  dd_s="$(calc "$(now) - $t0")"
  rm -f "$mnt/dd"
  local dd_rate
  dd_rate="$(calc "$dd_mib / $dd_s")"
  printf 'dd: %d MiB in %.2f s = %.2f MiB/s\n' "$dd_mib" "$dd_s" "$dd_rate"

  local run=("$hasher" --id 1 --sn 0 --n "$nonces" --path "$mnt" --progress none --verbose "${hasher_opts[@]}")
  if [ -n "$stage_mib" ]; then
    mkdir "$work/stage"
    run+=(--stage "$work/stage:${stage_mib}MiB")
  fi
  show_command "${run[@]}"
  sync
  local before after run_s
  before="$(device_writes)"
  t0="$(now)"
  in_cgroup "${run[@]}" >"$work/run.log" 2>&1 || { tail -n 20 "$work/run.log" >&3; die "the run failed (log above)"; }
  run_s="$(calc "$(now) - $t0")"
  sync
  after="$(device_writes)"
  grep -E "^(  Buffer configuration|Ring:|Staging:|Writes:|Generated|Nonces hashed)" "$work/run.log" | sed 's/^ */  /'
  local requests sectors rate
  requests=$(($(echo "$after" | cut -d' ' -f1) - $(echo "$before" | cut -d' ' -f1)))
  sectors=$(($(echo "$after" | cut -d' ' -f2) - $(echo "$before" | cut -d' ' -f2)))
  rate="$(calc "$file_bytes / 1048576 / $run_s")"
  printf 'kest-hasher: %d MiB in %.2f s = %.2f MiB/s, %.3f of dd\n' $((file_bytes / 1048576)) "$run_s" "$rate" \
    "$(calc "$rate / $dd_rate")"
  printf 'block layer: %d write requests, %.0f MiB: %.0f write requests per GiB written\n' "$requests" \
    "$(calc "$sectors * 512 / 1048576")" "$(calc "$requests * 1073741824 / ($sectors * 512)")"
  real_disk_share "$work/run.log"
}

# The run's own requests ("Writes: N requests, B, M per request.") on a real disk of 8 ms per
# request and 200 MB/s: a request of M bytes gets M / (M + 8 ms × 200 MB/s) of the disk.
real_disk_share() {
  awk '/^Writes:/ {
    split("B KiB MiB GiB TiB", units, " ")
    for (i = 1; i <= 5; i++) scale[units[i]] = 1024 ^ (i - 1)
    mean = $(NF - 3) * scale[$(NF - 2)]
    printf "real disk (8 ms per request + 200 MB/s), by arithmetic: requests of %.0f KiB get %.3f of it\n",
      mean / 1024, mean / (mean + 0.008 * 200e6)
  }' "$1"
}

main
