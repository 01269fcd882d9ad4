#!/usr/bin/env bash
# A plan part on two slow disks against the same part on one, measured on the real program:
#   bench/disks_bench.sh [--rounds R] [--limit MIB_PER_S] [--seconds S] [--nonces N]
#                        [--dir DIR] [--no-build] [-- HASHER_OPTION...]
# Makes two small ext4 file systems on loop devices (sparse images under DIR, default
# /var/tmp), holds writes to each device to LIMIT with a cgroup (blkio on cgroup v1, io on
# v2; checked first with dd oflag=direct), then times in interleaved rounds, files deleted
# between runs:
#   one disk   a plan part with one throttled directory, N nonces;
#   two disks  a plan part with both throttled directories, N nonces each.
# Prints the commands it runs, each round's nonces written per second (nonces / wall seconds)
# and ratio two/one, the medians, and `two disks / one disk: R.RRx`. A part that hashes its
# directories one after another gives about 1.0; one that writes both disks at once, about 2.0.
# Defaults: 2 rounds; LIMIT a quarter of the hashing speed that a --bench run measures first
# (so two disks together are still well below it); N so that the one-disk part takes about
# S=40 seconds at LIMIT. HASHER_OPTIONs go to every kest-hasher run (`--cpu 1`, `--gpu 0:0:0`,
# `--mem 2GiB`); by default the CPU hashes on every core and no GPU. Runs as root (itself again
# through sudo when not); on any exit, Ctrl-C included, it ends its run and removes the cgroup,
# the mounts, the loop devices and the images. --no-build uses build/kest-hasher as it is.
set -euo pipefail
# The benchmark's files are the same ranges round after round: a ledger of its own, not the machine's.
export KEST_HASHER_STATE_DIR="${KEST_HASHER_STATE_DIR:-$(mktemp -d /tmp/kest-bench-state-XXXXXX)}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build"
hasher="$bin/kest-hasher"
nonce_bytes=262144
id=1

# The script's own standard error, also for a trap that runs while a run's output is redirected.
exec 3>&2
die() { echo "disks_bench: $*" >&3; exit 1; }
usage() { sed -n '2,20p' "$0" >&2; exit 2; }

rounds=2 limit_mib="" seconds=40 nonces="" parent=/var/tmp build=yes
hasher_opts=()
original_args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="${2:?--rounds needs a count}"; shift 2 ;;
    --limit) limit_mib="${2:?--limit needs MiB per second}"; shift 2 ;;
    --seconds) seconds="${2:?--seconds needs a number}"; shift 2 ;;
    --nonces) nonces="${2:?--nonces needs a count}"; shift 2 ;;
    --dir) parent="${2:?--dir needs a directory}"; shift 2 ;;
    --no-build) build=no; shift ;;
    --) shift; hasher_opts=("$@"); break ;;
    *) usage ;;
  esac
done
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "--rounds must be a positive whole number, not '$rounds'"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || die "--seconds must be a positive whole number, not '$seconds'"
[ -z "$nonces" ] || [[ "$nonces" =~ ^[1-9][0-9]*$ && $((nonces % 64)) -eq 0 ]] ||
  die "--nonces must be a positive multiple of 64 (whole 4096-byte sectors), not '$nonces'"
[ -z "$limit_mib" ] || [[ "$limit_mib" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--limit must be MiB per second, not '$limit_mib'"

# Built as the caller, so that build/ is not left to root; then the rest runs as root.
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
fmt() { awk -v v="$2" "BEGIN { printf \"$1\", v }"; }
show_command() { printf '$'; printf ' %q' "$@"; printf '\n'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# --- Everything made below is undone here, on any exit -------------------------------------
work="" cgroup="" loops=() mounts=() throttled=()
cleanup() {
  set +e
  trap - INT TERM
  if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
    # Unthrottled, a stopped run writes what it has hashed at once.
    local device
    for device in "${throttled[@]}"; do unthrottle_device "$device"; done
    end_group_processes
    rmdir "$cgroup" || echo "disks_bench: could not remove the cgroup $cgroup" >&3
  fi
  local m d
  for m in "${mounts[@]}"; do mountpoint -q "$m" && umount "$m"; done
  for d in "${loops[@]}"; do losetup -d "$d"; done
  # Never through a file system that is still mounted.
  for m in "${mounts[@]}"; do
    mountpoint -q "$m" && { echo "disks_bench: $m is still mounted: $work left in place" >&3; return; }
  done
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "disks_bench: interrupted, cleaning up" >&3; exit 130' INT
trap 'exit 143' TERM

# A run stopped in the middle may still be in the cgroup: it is this script's own child,
# and its disk cannot be unmounted while it writes.
signal_group() {
  local pid
  while read -r pid; do kill "-$1" "$pid" 2>/dev/null || true; done <"$cgroup/cgroup.procs"
}
end_group_processes() {
  signal_group TERM
  local _
  for _ in $(seq 100); do
    # cgroup files show a size of 0: read the content.
    [ -n "$(cat "$cgroup/cgroup.procs")" ] || return 0
    sleep 0.1
  done
  signal_group KILL
  sleep 0.5
}

# --- The cgroup controller that throttles writes --------------------------------------------
cgroup_kind="" cgroup_parent=""
find_controller() {
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    grep -qw io /sys/fs/cgroup/cgroup.controllers ||
      die "cgroup v2 without the io controller (/sys/fs/cgroup/cgroup.controllers: $(cat /sys/fs/cgroup/cgroup.controllers)): writes cannot be throttled"
    grep -qw io /sys/fs/cgroup/cgroup.subtree_control ||
      echo +io >/sys/fs/cgroup/cgroup.subtree_control ||
      die "cannot enable the io controller for child cgroups (echo +io > /sys/fs/cgroup/cgroup.subtree_control failed)"
    cgroup_kind=v2 cgroup_parent=/sys/fs/cgroup
  else
    cgroup_parent="$(awk '$3 == "cgroup" && $4 ~ /(^|,)blkio(,|$)/ { print $2; exit }' /proc/self/mounts)"
    [ -f "${cgroup_parent:-/nonexistent}/blkio.throttle.write_bps_device" ] ||
      die "no cgroup blkio controller (v1) nor io controller (v2) is mounted: writes cannot be throttled"
    cgroup_kind=v1
  fi
}

make_cgroup() {
  cgroup="$cgroup_parent/kest-disks-bench.$$"
  mkdir "$cgroup" || die "cannot create the cgroup $cgroup"
}

# Holds writes to block device MAJ:MIN to `limit` bytes per second for the cgroup's processes.
throttle_device() {
  if [ "$cgroup_kind" = v2 ]; then
    echo "$1 wbps=$limit" >"$cgroup/io.max" || die "cannot write '$1 wbps=$limit' to $cgroup/io.max"
  else
    echo "$1 $limit" >"$cgroup/blkio.throttle.write_bps_device" ||
      die "cannot write '$1 $limit' to $cgroup/blkio.throttle.write_bps_device"
  fi
  throttled+=("$1")
}

unthrottle_device() {
  if [ "$cgroup_kind" = v2 ]; then
    echo "$1 wbps=max" >"$cgroup/io.max"
  else
    echo "$1 0" >"$cgroup/blkio.throttle.write_bps_device"
  fi
}

# Runs a command inside the cgroup: the subshell joins it, then becomes the command. In the
# background, so that a signal to this script is handled at once (the trap ends the command)
# rather than after the command.
in_cgroup() {
  ( echo "$BASHPID" >"$cgroup/cgroup.procs" && exec "$@" 3>&- ) &
  wait "$!"
}

# --- Hashing speed, limit, nonces -----------------------------------------------------------
hash_speed=""  # nonces per second, --bench (hashing alone, nothing written)
measure_hashing() {
  local dir="$work/probe" n=512 t0 elapsed
  mkdir -p "$dir"
  while :; do
    local command=("$hasher" --bench --id "$id" --sn 0 --n "$n" --path "$dir" --progress none "${hasher_opts[@]}")
    t0="$(now)"
    "${command[@]}" >"$work/probe.log" 2>&1 || { tail -n 20 "$work/probe.log" >&3; die "the hashing speed run failed"; }
    elapsed="$(calc "$(now) - $t0")"
    # Under 3 s the start-up weighs too much: again with about 6 s of work.
    if [ "$(calc "$elapsed < 3")" = 1 ] && [ "$n" -lt 1048576 ]; then
      n="$(calc "int($n * 6 / ($elapsed + 0.01) / 64 + 1) * 64")"
      continue
    fi
    show_command "${command[@]}"
    hash_speed="$(calc "$n / $elapsed")"
    echo "Hashing speed: $(fmt %.0f "$hash_speed") nonces/s ($(fmt %.1f "$(calc "$hash_speed * $nonce_bytes / 1048576")") MiB/s), $n nonces in $(fmt %.2f "$elapsed") s"
    return 0
  done
}

# --- Two throttled file systems -------------------------------------------------------------
# Makes, attaches and mounts one image; sets disk_dev, disk_majmin and disk_dir.
disk_dev="" disk_majmin="" disk_dir=""
make_disk() {
  local image="$work/$1.img" mnt="$work/$1" avail
  truncate -s "$image_bytes" "$image"
  mkfs.ext4 -q -F -m 0 "$image" || die "mkfs.ext4 failed on $image"
  disk_dev="$(losetup --find --show "$image")" || die "losetup could not attach $image (no free loop device?)"
  loops+=("$disk_dev")
  mkdir "$mnt"
  mount "$disk_dev" "$mnt" || die "cannot mount $disk_dev on $mnt"
  mounts+=("$mnt")
  avail="$(df -B1 --output=avail "$mnt" | tail -n 1 | tr -d ' ')"
  [ "$avail" -ge $((file_bytes + 4 * 1048576)) ] ||
    die "$mnt has $avail bytes free, too few for $nonces nonces ($file_bytes bytes)"
  disk_majmin="$(cat "/sys/class/block/$(basename "$disk_dev")/dev")"
  disk_dir="$mnt"
}

# dd with direct I/O inside the cgroup must be held to about the limit.
check_throttle() {
  local dev="$1" mnt="$2" mib t0 elapsed rate
  mib="$(calc "int(2 * $limit / 1048576) + 1")"
  local command=(dd if=/dev/zero of="$mnt/dd-check" bs=1M count="$mib" oflag=direct status=none)
  show_command "${command[@]}"
  t0="$(now)"
  in_cgroup "${command[@]}" || die "dd oflag=direct failed on $mnt"
  elapsed="$(calc "$(now) - $t0")"
  rm -f "$mnt/dd-check"
  rate="$(calc "$mib * 1048576 / $elapsed")"
  [ "$(calc "$rate <= 1.25 * $limit")" = 1 ] ||
    die "the throttle does not hold on $dev: dd oflag=direct wrote $mib MiB at $(fmt %.1f "$(calc "$rate / 1048576")") MiB/s, limit $(fmt %.1f "$(calc "$limit / 1048576")") MiB/s"
  echo "Throttle holds on $dev: dd oflag=direct wrote $mib MiB in $(fmt %.2f "$elapsed") s, $(fmt %.1f "$(calc "$rate / 1048576")") MiB/s"
}

# --- The runs -------------------------------------------------------------------------------
# Runs one plan part (the command after the name) in the cgroup; sets `elapsed` to its wall
# seconds.
elapsed=""
run_part() {
  local part="$1" log="$work/$1.log" t0
  shift
  t0="$(now)"
  in_cgroup "$@" >"$log" 2>&1 || { tail -n 20 "$log" >&3; die "part $part failed (log above)"; }
  elapsed="$(calc "$(now) - $t0")"
  grep -q "^Part \"$part\" complete" "$log" || { tail -n 20 "$log" >&3; die "part $part did not say it completed"; }
}

delete_files() {
  rm -f "$disk1"/"${id}"_* "$disk2"/"${id}"_*
  sync
}

main() {
  find_controller
  mkdir -p "$parent" || die "cannot create $parent"
  work="$(mktemp -d "$parent/kest-disks-bench.XXXXXX")"
  echo "Binary: $hasher ($("$hasher" --version 2>&1 | head -n 1))"
  echo "Hashing options: ${hasher_opts[*]:-(defaults: CPU on every core, no GPU)}"
  measure_hashing
  if [ -n "$limit_mib" ]; then
    limit="$(calc "int($limit_mib * 1048576)")"
  else
    limit="$(calc "int($hash_speed * $nonce_bytes / 4)")"
  fi
  [ "$limit" -ge 1048576 ] || die "a limit of $limit bytes/s is too small (at least 1 MiB/s)"
  [ -n "$nonces" ] || nonces="$(calc "int($seconds * $limit / $nonce_bytes / 64) * 64")"
  [ "$nonces" -ge 64 ] || nonces=64
  file_bytes=$((nonces * nonce_bytes))
  # ext4's journal and inode tables, and the 2 MiB every run keeps free.
  image_bytes="$(calc "int(($file_bytes * 1.05 + 96 * 1048576) / 1048576 + 1) * 1048576")"
  local need=$((2 * image_bytes)) room
  room="$(df -B1 --output=avail "$work" | tail -n 1 | tr -d ' ')"
  [ "$room" -gt "$need" ] || die "$work has $room bytes free, the two images need $need"
  echo "Limit: $(fmt %.1f "$(calc "$limit / 1048576")") MiB/s per disk ($(fmt %.0f "$(calc "$limit / $nonce_bytes")") nonces/s), $(fmt %.0f "$(calc "100 * 2 * $limit / ($hash_speed * $nonce_bytes)")")% of the hashing speed for two disks"
  echo "Nonces: $nonces per disk ($((file_bytes / 1048576)) MiB), images of $((image_bytes / 1048576)) MiB under $work"

  make_disk d1
  local dev1="$disk_dev" majmin1="$disk_majmin"
  disk1="$disk_dir"
  make_disk d2
  local dev2="$disk_dev" majmin2="$disk_majmin"
  disk2="$disk_dir"
  make_cgroup
  throttle_device "$majmin1"
  throttle_device "$majmin2"
  echo "Cgroup ($cgroup_kind): $cgroup, writes to $dev1 ($majmin1) and $dev2 ($majmin2) held to $limit bytes/s each"
  check_throttle "$dev1" "$disk1"
  check_throttle "$dev2" "$disk2"

  local one_plan="$work/one-disk.json" two_plan="$work/two-disks.json"
  local plan_one=("$hasher" plan --id "$id" --sn 0 --out "$one_plan" "one-disk:$disk1:$file_bytes")
  local plan_two=("$hasher" plan --id "$id" --sn 0 --out "$two_plan" "two-disks:$disk1:$file_bytes" "two-disks:$disk2:$file_bytes")
  show_command "${plan_one[@]}"
  "${plan_one[@]}" >/dev/null || die "plan for one disk failed"
  show_command "${plan_two[@]}"
  "${plan_two[@]}" >/dev/null || die "plan for two disks failed"

  local run_one=("$hasher" --plan "$one_plan" --part one-disk --progress none "${hasher_opts[@]}")
  local run_two=("$hasher" --plan "$two_plan" --part two-disks --progress none "${hasher_opts[@]}")
  show_command "${run_one[@]}"
  show_command "${run_two[@]}"
  local one_rates=() two_rates=() ratios=() round
  echo "round one_disk_s one_disk_nonces/s two_disks_s two_disks_nonces/s two/one"
  for round in $(seq "$rounds"); do
    run_part one-disk "${run_one[@]}"
    local one_s="$elapsed"
    delete_files
    run_part two-disks "${run_two[@]}"
    local two_s="$elapsed"
    delete_files
    local one_rate two_rate
    one_rate="$(calc "$nonces / $one_s")"
    two_rate="$(calc "2 * $nonces / $two_s")"
    one_rates+=("$one_rate") two_rates+=("$two_rate") ratios+=("$(calc "$two_rate / $one_rate")")
    printf '%s %.2f %.1f %.2f %.1f %.3f\n' "$round" "$one_s" "$one_rate" "$two_s" "$two_rate" "${ratios[-1]}"
  done
  printf 'median - %.1f - %.1f %.3f\n' "$(median "${one_rates[@]}")" "$(median "${two_rates[@]}")" "$(median "${ratios[@]}")"
  echo "Throttle: $(fmt %.0f "$(calc "$limit / $nonce_bytes")") nonces/s per disk; hashing: $(fmt %.0f "$hash_speed") nonces/s"
  printf 'two disks / one disk: %.2fx\n' "$(median "${ratios[@]}")"
}

main
