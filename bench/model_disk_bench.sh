#!/usr/bin/env bash
# One file on a model hard disk, or a plan's part on two, against dd's sequential rate:
#   bench/model_disk_bench.sh [--disks 1|2] [--iops N] [--mib M] [--nonces K] [--dd-mib D] [--dir DIR]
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
# --disks 2: two such disks, each with its own image and loop device, held alike; dd writes both at
# once, and the hasher runs a plan's part (`kest-hasher plan` with a K-nonce file on each, then
# `kest-hasher --plan FILE`), which writes both at once; with --stage-mib the plan's part stages
# through the directory (`plan --stage DIR:SMiB`: each disk's two slabs take half of it). It prints
# each disk's MiB/s and write requests per GiB, and the pair's MiB/s and ratio to dd's pair.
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
usage() { sed -n '2,20p' "$0" >&2; exit 2; }

iops=200 mib=20 nonces=8192 dd_mib=256 parent=/var/tmp build=yes stage_mib= disks=1
hasher_opts=()
original_args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --disks) disks="${2:?--disks needs 1 or 2}"; shift 2 ;;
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
[[ "$disks" =~ ^[12]$ ]] || die "--disks is 1 or 2, not '$disks'"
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
work="" cgroup=""
loops=() mnts=() majmins=() dd_rates=()  # one each per disk
cleanup() {
  set +e
  trap - INT TERM
  if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
    local majmin pid
    for majmin in "${majmins[@]}"; do
      echo "$majmin 0" >"$cgroup/blkio.throttle.write_bps_device"
      echo "$majmin 0" >"$cgroup/blkio.throttle.write_iops_device"
    done
    while read -r pid; do kill -TERM "$pid" 2>/dev/null; done <"$cgroup/cgroup.procs"
    for _ in $(seq 100); do [ -n "$(cat "$cgroup/cgroup.procs")" ] || break; sleep 0.1; done
    rmdir "$cgroup" || echo "model_disk_bench: could not remove the cgroup $cgroup" >&3
  fi
  local k busy=no
  for k in "${!mnts[@]}"; do
    mountpoint -q "${mnts[$k]}" && umount "${mnts[$k]}"
    [ -n "${loops[$k]:-}" ] && losetup -d "${loops[$k]}"
    if mountpoint -q "${mnts[$k]}"; then
      echo "model_disk_bench: ${mnts[$k]} is still mounted: $work left in place" >&3
      busy=yes
    fi
  done
  [ "$busy" = no ] && [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "model_disk_bench: interrupted, cleaning up" >&3; exit 130' INT
trap 'exit 143' TERM

# Runs a command inside the cgroup, in the background so that a signal is handled at once.
in_cgroup() {
  ( echo "$BASHPID" >"$cgroup/cgroup.procs" && exec "$@" 3>&- ) &
  wait "$!"
}

# Completed write requests and 512-byte sectors written of disk K's loop device.
device_writes() { awk '{ print $5, $7 }' "/sys/block/$(basename "${loops[$1]}")/stat"; }

# Disk K: a sparse image of BYTES, ext4, on a loop device, mounted; its writes held in the cgroup.
make_disk() {
  local k="$1" bytes="$2" image="$work/disk$1.img"
  truncate -s "$bytes" "$image"
  mkfs.ext4 -q -F -m 0 "$image" || die "mkfs.ext4 failed on $image"
  mnts[$k]="$work/mnt$k"
  mkdir "${mnts[$k]}"
  loops[$k]="$(losetup --find --show "$image")" || die "losetup could not attach $image"
  mount "${loops[$k]}" "${mnts[$k]}" || die "cannot mount ${loops[$k]} on ${mnts[$k]}"
  majmins[$k]="$(cat "/sys/class/block/$(basename "${loops[$k]}")/dev")"
  echo "${majmins[$k]} $((mib * 1048576))" >"$cgroup/blkio.throttle.write_bps_device"
  echo "${majmins[$k]} $iops" >"$cgroup/blkio.throttle.write_iops_device"
  echo "Model disk $((k + 1)): ${loops[$k]} (${majmins[$k]}) on $image, writes held to $iops requests/s and" \
    "$mib MiB/s (blkio v1: $cgroup)"
}

# dd on every disk at once; prints each one's rate and sets dd_rate to their sum.
dd_all() {
  local k pids=()
  for k in "${!mnts[@]}"; do
    local dd_command=(dd if=/dev/zero of="${mnts[$k]}/dd" bs=64M count=$((dd_mib / 64)) oflag=direct status=none)
    show_command "${dd_command[@]}"
    (
      t0="$(now)"
      in_cgroup "${dd_command[@]}" || exit 1
      calc "$(now) - $t0" >"$work/dd$k.seconds"
    ) &
    pids+=("$!")
  done
  for k in "${!pids[@]}"; do wait "${pids[$k]}" || die "dd failed on ${mnts[$k]}"; done
  dd_rate=0
  for k in "${!mnts[@]}"; do
    rm -f "${mnts[$k]}/dd"
    local seconds rate
    seconds="$(cat "$work/dd$k.seconds")"
    rate="$(calc "$dd_mib / $seconds")"
    dd_rates[$k]="$rate"
    dd_rate="$(calc "$dd_rate + $rate")"
    printf 'dd%s: %d MiB in %.2f s = %.2f MiB/s\n' "$(disk_label "$k")" "$dd_mib" "$seconds" "$rate"
  done
}

disk_label() { [ "$disks" -eq 1 ] || printf ' (disk %d)' $(($1 + 1)); }

# The command that hashes: one file, or a plan's part with a file on each disk (planned here).
hasher_command() {
  if [ "$disks" -eq 1 ]; then
    run=("$hasher" --id 1 --sn 0 --n "$nonces" --path "${mnts[0]}" --progress none --verbose "${hasher_opts[@]}")
    [ -z "$stage_mib" ] || run+=(--stage "$work/stage:${stage_mib}MiB")
    return
  fi
  local host plan=("$hasher" plan --id 1 --sn 0 --out "$work/plan.json") k
  host="$(hostname)"
  for k in "${!mnts[@]}"; do plan+=("$host:${mnts[$k]}:$((nonces * nonce_bytes))"); done
  [ -z "$stage_mib" ] || plan+=(--stage "$work/stage:${stage_mib}MiB")
  show_command "${plan[@]}"
  "${plan[@]}" >"$work/plan.log" 2>&1 || { cat "$work/plan.log" >&3; die "plan failed (its output above)"; }
  run=("$hasher" --plan "$work/plan.json" --progress none --verbose "${hasher_opts[@]}")
}

# Disk K's figures: its file's rate (the run's own end line), the block layer's requests per GiB.
report_disk() {
  local k="$1" before="$2" after="$3" requests sectors
  requests=$(($(echo "$after" | cut -d' ' -f1) - $(echo "$before" | cut -d' ' -f1)))
  sectors=$(($(echo "$after" | cut -d' ' -f2) - $(echo "$before" | cut -d' ' -f2)))
  if [ "$disks" -gt 1 ]; then
    local own
    own="$(grep -E "^\[disk $((k + 1))\] Generated" "$work/run.log" | sed -E 's/.*, ([0-9.]+) MiB\/s,.*/\1/')"
    printf 'disk %d: %.2f MiB/s, %.3f of its dd\n' $((k + 1)) "${own:-0}" "$(calc "${own:-0} / ${dd_rates[$k]}")"
  fi
  printf 'block layer%s: %d write requests, %.0f MiB: %.0f write requests per GiB written\n' "$(disk_label "$k")" \
    "$requests" "$(calc "$sectors * 512 / 1048576")" "$(calc "$requests * 1073741824 / ($sectors * 512)")"
}

main() {
  local parent_group
  parent_group="$(awk '$3 == "cgroup" && $4 ~ /(^|,)blkio(,|$)/ { print $2; exit }' /proc/self/mounts)"
  [ -f "${parent_group:-/nonexistent}/blkio.throttle.write_iops_device" ] ||
    die "no blkio cgroup controller (v1) is mounted: writes cannot be held to a number of requests"
  mkdir -p "$parent" || die "cannot create $parent"
  work="$(mktemp -d "$parent/kest-model-disk.XXXXXX")"
  # A ledger of its own: the machine's would keep the run's file, and refuse the next run's.
  export KEST_HASHER_STATE_DIR="$work/state"
  local file_bytes=$((nonces * nonce_bytes)) k
  # ext4's journal and inode tables, the dd file beside, and the 2 MiB a run keeps free.
  local image_bytes=$(((file_bytes + dd_mib * 1048576) / 1048576 * 105 / 100 * 1048576 + 128 * 1048576))
  echo "Binary: $hasher ($("$hasher" --version 2>&1 | head -n 1))"
  cgroup="$parent_group/kest-model-disk.$$"
  mkdir "$cgroup" || die "cannot create the cgroup $cgroup"
  for ((k = 0; k < disks; k++)); do make_disk "$k" "$image_bytes"; done

  dd_all
  [ -z "$stage_mib" ] || mkdir "$work/stage"
  local run=()
  hasher_command
  show_command "${run[@]}"
  sync
  local before=() after=() t0 run_s
  for k in "${!mnts[@]}"; do before[$k]="$(device_writes "$k")"; done
  t0="$(now)"
  in_cgroup "${run[@]}" >"$work/run.log" 2>&1 || { tail -n 20 "$work/run.log" >&3; die "the run failed (log above)"; }
  run_s="$(calc "$(now) - $t0")"
  sync
  for k in "${!mnts[@]}"; do after[$k]="$(device_writes "$k")"; done
  grep -E "^(\[disk [0-9]+\] )?(  Buffer configuration|Ring:|Staging:|Writes:|Generated|Nonces hashed)" \
    "$work/run.log" | sed 's/^ */  /'
  local rate
  rate="$(calc "$disks * $file_bytes / 1048576 / $run_s")"
  printf 'kest-hasher%s: %d MiB in %.2f s = %.2f MiB/s, %.3f of dd%s\n' "$([ "$disks" -eq 1 ] || echo ' (the pair)')" \
    $((disks * file_bytes / 1048576)) "$run_s" "$rate" "$(calc "$rate / $dd_rate")" \
    "$([ "$disks" -eq 1 ] || echo "'s pair")"
  for k in "${!mnts[@]}"; do report_disk "$k" "${before[$k]}" "${after[$k]}"; done
  real_disk_share "$work/run.log"
}

# The run's own requests ("Writes: N requests, B, M per request.") on a real disk of 8 ms per
# request and 200 MB/s: a request of M bytes gets M / (M + 8 ms × 200 MB/s) of the disk.
real_disk_share() {
  awk '/^(\[disk [0-9]+\] )?Writes:/ {
    split("B KiB MiB GiB TiB", units, " ")
    for (i = 1; i <= 5; i++) scale[units[i]] = 1024 ^ (i - 1)
    mean = $(NF - 3) * scale[$(NF - 2)]
    printf "real disk (8 ms per request + 200 MB/s), by arithmetic%s: requests of %.0f KiB get %.3f of it\n",
      ($1 == "[disk" ? " (disk " substr($2, 1, length($2) - 1) ")" : ""), mean / 1024, mean / (mean + 0.008 * 200e6)
  }' "$1"
}

main
