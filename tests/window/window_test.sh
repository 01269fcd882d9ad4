#!/usr/bin/env bash
# The real window on a virtual display (run under xvfb-run, 720x1000 screen;
# the window opens at 720x800 in its top left corner): it opens and is drawn;
# it hashes with every core and says before START that the processor's own
# OpenCL device is left out beside CPU threads (never logging it as a GPU); a
# benchmark job started from it completes and says it writes nothing, and a
# stopped benchmark offers no file to keep; a real file is started, stopped
# (the dialog and the log name the file and what is on disk) and confirmed,
# and only that file is gone, with one end line and a halted status; a file
# kept with KEEP FILE is resumed by START (auto-hashing on) to the file the
# command line makes; a new file overlapping another is refused in the Error
# window (its text copied whole), and made with Allow overlap ticked; a series
# whose second file fails ends there; STOP stays in view in a short window and
# the log grows in a tall one; the window closes and the program ends with
# status 0; the inputs are there again at the next start, and a damaged
# settings file is ignored with one log line; a plan's part runs from the
# window on two disks. The folder chooser changes the output directory only
# when a folder is picked.
# Usage: window_test.sh KEST_HASHER CLOSE_WINDOW SCREENSHOT_DIR
set -euo pipefail
hasher="$1"
close_window="$2"
screens="$3"
mkdir -p "$screens"
work="$(mktemp -d /var/tmp/kest_window_XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  rm -rf "$work"
  if [ -n "${shm:-}" ]; then rm -rf "$shm"; fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  import -window root "$screens/failure.png" || true
  echo "--- windows ---" >&2
  for w in $(xdotool search --name '.' 2>/dev/null); do echo "$w '$(xdotool getwindowname "$w")'" >&2; done
  echo "--- window log ---" >&2; log_text >&2 || true
  echo "--- stdout ---" >&2; cat "$work/stdout" >&2 || true
  echo "--- stderr ---" >&2; cat "$work/stderr" >&2 || true
  exit 1
}

# Polls `$@` twice a second; gives up after $limit seconds (a watchdog, not a timing check).
wait_for() {
  local limit="$1" what="$2"
  shift 2
  for _ in $(seq 1 $((limit * 2))); do
    if "$@"; then return 0; fi
    sleep 0.5
  done
  fail "waited ${limit}s for: $what"
}

# Places on the 720x800 window; the layout is fixed by the window's fonts and sizes.
START=(647 25)          # START, and STOP in its place while a job runs
ID_FIELD=(180 136)
NONCES_FIELD=(500 140)
AUTO_HASHING=(34 222)
ALLOW_OVERLAP=(356 225)
START_NONCE_FIELD=(180 198)  # in place of the number of files while auto-hashing is off
GPU_BOX=(350 387)
GPU_NONE=(200 411)      # the entries of the open GPU box: "No GPU", then the first device
GPU_FIRST=(200 429)
BENCHMARK=(28 457)
DIRECT_IO=(318 457)
COPY=(636 649)
DIALOG_KEEP=(360 450)
DIALOG_STOP=(495 450)
ERROR_COPY=(302 459)    # Copy and OK of the Error window (the overlap refusal, wrapped over three lines)
ERROR_OK=(417 459)
STATUS_AREA=300x20+400+593  # the end of the progress row: "Status: ..." (accent yellow, red once halted)

click() { xdotool mousemove "$1" "$2" click 1; sleep 0.3; }
# A key held for a moment, as the window's frames need to see it.
press() { xdotool keydown "$1"; sleep 0.2; xdotool keyup "$1"; sleep 0.3; }
# Keys held for a moment: a tap shorter than a frame would go unseen.
replace_text() {
  click "$1" "$2"
  xdotool keydown ctrl+a; sleep 0.2; xdotool keyup ctrl+a
  xdotool type --delay 30 "$3"; sleep 0.3
}
# What an action puts on the clipboard: a marker goes there first, and the
# text that replaces it is read, however long the window takes to draw the
# frame that copies. Fails when nothing replaced it within 30 s.
clipboard_marker="(nothing copied yet)"
clipboard_after() {
  printf '%s' "$clipboard_marker" | xclip -selection clipboard -i >/dev/null 2>&1
  "$@"
  local text
  for _ in $(seq 1 120); do
    text="$(xclip -o -selection clipboard 2>/dev/null || true)"
    if [ -n "$text" ] && [ "$text" != "$clipboard_marker" ]; then
      printf '%s\n' "$text"
      return 0
    fi
    sleep 0.25
  done
  return 1
}
# The log panel's text, through the window's own Copy button and the clipboard.
log_text() { clipboard_after click "${COPY[@]}"; }
# How far the controls below the GPU box have moved down: a note that names
# the picked device wraps by the device's name, to more lines on some
# machines. Measured by the Logs title (its accent yellow is the only yellow
# in the left edge below the Progress panel's title), and Copy, in that
# title's row, is moved with it.
below_note=0
measure_layout() {
  import -window root "$work/layout.png"
  local top
  top="$(convert "$work/layout.png" -crop 60x260+10+540 +repage txt:- \
    | sed -n 's/^[0-9]*,\([0-9]*\): (\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3 \4/p' \
    | awk '!found && $2 > 180 && $3 > 180 && $4 < 120 {print $1; found = 1}')"
  [ -n "$top" ] || fail "no Logs title on the screen"
  below_note=$((540 + top + 4 - 649))
  COPY=(636 $((649 + below_note)))
}
# The note under "Select GPU:" takes a second line (accent yellow) once a device is picked.
note_has_second_line() { screen_shows "$work/note.png" 580x10+99+363 'rgb(254,254,23)' 20; }
note_has_one_line() { ! note_has_second_line; }
# (Read whole before grep, which may stop reading at its first match.)
log_has() { local text; text="$(log_text)" && grep -qF -- "$1" <<< "$text"; }
log_matches() { local text; text="$(log_text)" && grep -qE -- "$1" <<< "$text"; }
# A hash file stub: 4096 zero bytes ending in the resume record (value, end marker).
write_stub() { head -c 4088 /dev/zero > "$1"; printf "$2\xaf\xfe\xaf\xfe" >> "$1"; }
# The stop dialog is open (its red STOP button), in a new screenshot FILE.
stop_dialog_open() { import -window root "$1"; [ "$(pixels_of "$1" 120x40+435+430 'rgb(200,60,60)')" -gt 2000 ]; }
# No job runs: START, in accent yellow and not dimmed by a dialog, in the header of screenshot FILE.
header_shows_start() { [[ "$(convert "$1" -format '%[pixel:p{620,15}]' info:)" == *"254,254,23"* ]]; }
# Asks to stop the running job and waits for the dialog (its screenshot in
# FILE), whose buttons the caller then clicks. False when the job ended
# first: this machine hashed it before the stop came.
ask_to_stop() {
  import -window root "$1"
  header_shows_start "$1" && return 1
  click "${START[@]}"          # STOP in the header
  for _ in $(seq 1 120); do
    stop_dialog_open "$1" && return 0
    header_shows_start "$1" && return 1
    sleep 0.5
  done
  fail "waited 60s for the stop dialog"
}
# A screenshot FILE whose REGION holds more than MIN pixels of COLOUR.
screen_shows() { import -window root "$1"; [ "$(pixels_of "$1" "$2" "$3")" -gt "$4" ]; }
screen_lacks() { import -window root "$1"; [ "$(pixels_of "$1" "$2" "$3")" -lt "$4" ]; }
# 4096 as the window writes it: 4,096.
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

mkdir -p "$work/home" "$work/config"
# The remembered inputs go to the test's own configuration directory.
export XDG_CONFIG_HOME="$work/config"
export KEST_HASHER_STATE_DIR="$work/state"  # the ledger: never the real state directory
settings="$work/config/kest-hasher/settings.json"
window=""
find_window() { window="$(xdotool search --name '^KEST Hasher$' 2>/dev/null | head -1)"; [ -n "$window" ]; }
# Starts the program and waits for its window and the GPU detection.
open_window() {
  # No desktop session here: no settings daemon, no accessibility bus for GTK to wait for.
  HOME="$work/home" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 "$hasher" > "$work/stdout" 2> "$work/stderr" &
  pid=$!
  wait_for 60 "the window titled KEST Hasher" find_window
  # PoCL's device is found where it is installed (as by ./test.sh), or no device at all.
  wait_for 60 "the first frames and the GPU detection" \
    log_matches '^Detected [0-9]+ GPU\(s\)\.$|^No GPUs detected\. Using CPU only\.$'
}
# Closes the window as a window manager would; the program must end with status 0.
close_program() {
  "$close_window" "$window"
  program_ends
}
# The program ends (within LIMIT seconds, 30 by default) with status 0.
program_ends() {
  for _ in $(seq 1 $((${1:-30} * 2))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$pid" 2>/dev/null && fail "the program did not end after its window closed"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "exit status $status after closing the window"
}
# Pixels of one colour (give or take its smoothed edges) in a region WxH+X+Y of a screenshot.
pixels_of() {
  convert "$1" -crop "$2" +repage -fuzz 20% -fill black +opaque "$3" -fill white -opaque "$3" \
    -format '%[fx:int(mean*w*h)]' info:
}
open_window


# Drawn, not blank: many colours, and the START button's accent yellow where it belongs.
import -window root "$screens/window.png"
colours="$(convert "$screens/window.png" -format '%k' info:)"
[ "$colours" -gt 50 ] || fail "the screenshot has only $colours colours"
start_pixel="$(convert "$screens/window.png" -format '%[pixel:p{620,15}]' info:)"
[[ "$start_pixel" == *"254,254,23"* ]] || fail "no accent colour on START: $start_pixel"

[ "$(pixels_of "$screens/window.png" "$STATUS_AREA" 'rgb(254,254,23)')" -gt 20 ] || fail "no status before a job"

# A benchmark job of 64 nonces, started from the window. A device the
# detection found is picked: the processor's own device (PoCL) is left out
# beside the CPU cores, and the window says so before START, in its own words.
replace_text "${ID_FIELD[@]}" 7
replace_text "${NONCES_FIELD[@]}" 64
click "${AUTO_HASHING[@]}"   # off: a single file from nonce 0
click "${BENCHMARK[@]}"
click "${DIRECT_IO[@]}"      # the temporary directory may not take direct I/O
picked_device=""
# Picks the GPU box's entry at height Y until CHECK holds: a click that a
# loaded machine's frames missed (the box not open yet) is made again.
pick_in_gpu_box() {
  local entry_y="$1"
  shift
  "$@" && return 0
  click "${GPU_BOX[0]}" $((GPU_BOX[1] + below_note))
  click "${GPU_NONE[0]}" $((entry_y + below_note))
  "$@"
}
if log_matches '^Detected [1-9][0-9]* GPU\(s\)\.$'; then
  picked_device=yes
  wait_for 30 "the picked device's note" pick_in_gpu_box "${GPU_FIRST[1]}" note_has_second_line
  import -window root "$screens/device_picked.png"
  measure_layout
fi
click "${START[@]}"
wait_for 120 "Hashing completed! in the log" log_has "Hashing completed!"
log_has "*BENCHMARK MODE*" || fail "the benchmark job did not run in benchmark mode"
if ls "$work/home" | grep -q '^7_'; then fail "the benchmark job wrote a file: $(ls "$work/home")"; fi
# Every core by default, as on the command line.
cores="$(nproc)"
log_matches "^Hashing with $cores CPU cores? (and|only)" || fail "START did not hash with every core ($cores)"
log_matches "^CPU: .*\[using $cores of " || fail "the run did not use every core"
log_has "Output File: none (benchmark mode writes nothing)" || fail "the benchmark names an output file"
if log_has "Pre-allocat"; then fail "the benchmark says it pre-allocates a file"; fi
if log_matches '(--gpu|--cpu)'; then fail "the window's log gives command-line advice"; fi
if [ -n "$picked_device" ]; then
  # Either the device is this processor and was left out, said by the window; or it is a real GPU the run used.
  if log_has "is this processor, left out when CPU cores use every core (use fewer to hash on it)."; then
    if log_matches '^GPU:'; then fail "a device left out was logged as the GPU in use"; fi
  else
    log_matches '^GPU:' || fail "the picked device was neither used nor said to be left out"
  fi
  wait_for 30 "the note without a device" pick_in_gpu_box "${GPU_NONE[1]}" note_has_one_line
  measure_layout
  [ "$below_note" -eq 0 ] || fail "the layout is still moved by $below_note pixels after No GPU was picked"
fi

# A stopped benchmark has no file: its dialog offers none to keep, its end line says so.
# (The log is read through Copy, which the open dialog covers: only after it.)
replace_text "${NONCES_FIELD[@]}" 8192
click "${START[@]}"
wait_for 60 "the benchmark's start" log_has "Starting hashing..."
ask_to_stop "$screens/stop_benchmark.png" || fail "the benchmark of 8192 nonces ended before its stop"
[ "$(pixels_of "$screens/stop_benchmark.png" 120x40+300+430 'rgb(40,110,190)')" -lt 100 ] \
  || fail "the benchmark's stop dialog offers KEEP FILE"
click "${DIALOG_STOP[@]}"
wait_for 120 "the benchmark's end line" log_has "Benchmark stopped by user: it writes no file."
log_has "Stop requested. Waiting for confirmation..." || fail "no stop request in the log"
replace_text "${NONCES_FIELD[@]}" 64

# The folder chooser: cancelled, nothing changes; a folder picked becomes the output directory.
# (No window manager gives the dialog the keyboard: it is focused by hand.)
BROWSE=(386 207)
chooser=""
find_chooser() { chooser="$(xdotool search --onlyvisible --name '^Select Output Directory$' 2>/dev/null | head -1)"; [ -n "$chooser" ]; }
chooser_gone() { ! find_chooser; }
# A window that has just been mapped may refuse the focus for a moment (BadMatch): try again.
focus_chooser() {
  for _ in $(seq 50); do
    xdotool windowfocus "$chooser" 2>/dev/null && { sleep 0.3; return 0; }
    sleep 0.2
  done
  fail "the folder chooser does not take the keyboard focus"
}
click "${BROWSE[@]}"
wait_for 60 "the folder chooser" find_chooser
focus_chooser; xdotool key Escape
wait_for 30 "the cancelled chooser to close" chooser_gone
mkdir -p "$work/out"
click "${BROWSE[@]}"
wait_for 60 "the folder chooser" find_chooser
focus_chooser
xdotool key ctrl+l; sleep 0.3; xdotool type --delay 30 "$work/out/"; sleep 0.5
xdotool key Return; sleep 1
if find_chooser; then focus_chooser; xdotool key Return; fi
wait_for 30 "the chooser to close" chooser_gone

# A real file next to a complete older one: STOP, confirm, only the new file goes.
out="$work/out"
write_stub "$out/7_0_64" '\x40\x00\x00\x00'
click "${BENCHMARK[@]}"
replace_text "${START_NONCE_FIELD[@]}" 64
# The stop must come before the file is complete: a machine that hashed it
# first (and the file, complete, is removed) is given one four times as long.
stopped_n=4096
while :; do
  stopped_name="7_64_${stopped_n}"
  replace_text "${NONCES_FIELD[@]}" "$stopped_n"
  click "${START[@]}"
  wait_for 60 "the job's file $stopped_name" test -e "$out/$stopped_name"
  ask_to_stop "$screens/stop_dialog.png" && break
  rm -f "$out/$stopped_name"
  stopped_n=$((stopped_n * 4))
  [ "$stopped_n" -le 65536 ] || fail "every job was complete before its stop came"
done
click "${DIALOG_STOP[@]}"
wait_for 120 "the deletion line in the log" log_has "Hashing stopped by user: deleted the partial file $stopped_name."
# The dialog named the file and what of it was on disk; the log keeps that line.
log_matches "^Stop requested: $stopped_name: [0-9,]+ of $(grouped "$stopped_n") nonces on disk\. Waiting" \
  || fail "the stop request names no file"
[ ! -e "$out/$stopped_name" ] || fail "the stopped job's file is still there"
[ -e "$out/7_0_64" ] || fail "the older, complete file is gone"
[ "$(log_text | grep -c 'stopped by user')" -eq 1 ] || fail "not one end line after the stop: $(log_text)"
if log_has "Hashing completed!"; then fail "a stopped job said it completed"; fi
wait_for 30 "the status to show the stop" \
  screen_shows "$screens/after_stop.png" "$STATUS_AREA" 'rgb(255,100,100)' 20

# KEEP FILE, then START with auto-hashing on (one file): the kept file is
# resumed, not followed by a new one, and ends as the command line makes it.
# The stop must come before the file is complete: a machine that hashed it
# first is given a file four times as long, after it.
click "${AUTO_HASHING[@]}"   # on: a series of "1" file after the account's files
record() { od -An -tu4 -j $(($(stat -c %s "$1") - 8)) -N 4 "$1" | tr -d ' '; }
kept_start=64
kept_n=512
while :; do
  kept_name="7_${kept_start}_${kept_n}"
  replace_text "${NONCES_FIELD[@]}" "$kept_n"
  click "${START[@]}"
  wait_for 60 "the series' file $kept_name" test -e "$out/$kept_name"
  if ask_to_stop "$screens/keep_dialog.png"; then
    [ "$(pixels_of "$screens/keep_dialog.png" 120x40+300+430 'rgb(40,110,190)')" -gt 2000 ] \
      || fail "the file's stop dialog shows no KEEP FILE in its place"
    click "${DIALOG_KEEP[@]}"
    wait_for 120 "the keep line in the log" log_matches "^Hashing stopped by user: kept the partial file $kept_name \([0-9,]+ of [0-9,]+ nonces on disk\); START with the same inputs resumes it\.\$"
    kept="$(record "$out/$kept_name")"
    log_has "kept the partial file $kept_name ($(grouped "$kept") of $(grouped "$kept_n") nonces on disk)" \
      || fail "the keep line miscounts: $(log_text)"
    [ "$kept" -lt "$kept_n" ] && break
  fi
  kept_start=$((kept_start + kept_n))
  kept_n=$((kept_n * 4))
  [ "$kept_n" -le 8192 ] || fail "every job was complete before its stop came"
done
files_before="$(ls "$out")"
click "${START[@]}"
wait_for 60 "the resume note" log_has "Resuming the incomplete file $kept_name ($kept of $kept_n nonces in it) as file 1 of 1"
wait_for 300 "Hashing completed! after the resume" log_has "Hashing completed!"
[ "$(ls "$out")" = "$files_before" ] || fail "the resume made another file: $(ls "$out")"
mkdir -p "$work/reference"
# The reference copy makes the same range again on purpose: with a ledger of its
# own, as another machine would, so this machine's ledger does not refuse it.
KEST_HASHER_STATE_DIR="$work/reference-state" "$hasher" --id 7 --sn "$kept_start" --n "$kept_n" --ddio --path "$work/reference" > "$work/reference.log" 2>&1 \
  || fail "the command line's reference file: $(cat "$work/reference.log")"
cmp "$out/$kept_name" "$work/reference/$kept_name" || fail "the resumed file differs from the command line's"

# A new file over the kept one (or over 7_64_512, complete before its stop) is refused in the Error window: no job, no file.
click "${AUTO_HASHING[@]}"   # off: a single file from the Start Nonce
replace_text "${START_NONCE_FIELD[@]}" 100
replace_text "${NONCES_FIELD[@]}" 64
log_before="$(log_text)"
click "${START[@]}"
# The Error window's text colour, give or take its smoothed edges (a window without it shows a few dozen).
wait_for 30 "the Error window" screen_shows "$screens/overlap_refused.png" 720x800+0+0 'rgb(255,100,100)' 500
[ ! -e "$out/7_100_64" ] || fail "the refused job made its file"
# The Error window's Copy puts the whole text on the clipboard, both ends included.
copied="$(clipboard_after click "${ERROR_COPY[@]}")" || fail "the Error window's Copy copied nothing"
[[ "$copied" == "Error: the new file 7_100_64 "*"or tick Allow overlap to make it anyway." ]] \
  || fail "the Error window's Copy gave: $copied"
click "${ERROR_OK[@]}"
[ "$(log_text)" = "$log_before" ] || fail "the refused job wrote to the log: $(log_text)"

# The same with Allow overlap ticked: the file is made.
click "${ALLOW_OVERLAP[@]}"
click "${START[@]}"
wait_for 120 "Hashing completed! for the overlapping file" log_has "Hashing completed!"
[ "$(record "$out/7_100_64")" -eq 64 ] || fail "the overlapping file is not complete"

# A series whose second file fails ends there, as on the command line: another
# run makes a file in the second file's nonces after the series was planned.
# The test holds the directory's lock, which the job takes to record its
# series, and makes that file once START has planned the series (its notes
# are in the log). The first file is one to resume, which no such file
# fails: a stub whose record leaves 64 nonces to hash.
click "${ALLOW_OVERLAP[@]}"  # off again: a file made in the series' nonces meanwhile fails it
click "${AUTO_HASHING[@]}"   # on: a series of 3 files of account 9
replace_text "${ID_FIELD[@]}" 9
replace_text "${NONCES_FIELD[@]}" 1024
replace_text 180 198 3       # the number of files, in the start nonce's place
truncate -s $((1024 * 262144 - 8)) "$out/9_0_1024"
printf '\xc0\x03\x00\x00\xaf\xfe\xaf\xfe' >> "$out/9_0_1024"   # 960 nonces recorded
exec 9> "$out/.kest-hasher.lock"
flock 9
click "${START[@]}"
wait_for 60 "the series' plan" log_has "Resuming the incomplete file 9_0_1024 (960 of 1024 nonces in it) as file 1 of 3"
write_stub "$out/9_1500_64" '\x40\x00\x00\x00'
flock -u 9
exec 9>&-
error_shown() {
  import -window root "$screens/series_failed.png"
  [ "$(pixels_of "$screens/series_failed.png" 600x150+60+300 'rgb(255,100,100)')" -gt 500 ]
}
wait_for 300 "the Error window of the series' second file" error_shown
press Escape                 # closes the Error window
wait_for 60 "the series' end line" log_matches '^Series ended by an error: 1 of 3 file\(s\) done \(1 resumed, 0 new\)\. File 2 failed: Error: another run made 9_1500_64'
[ "$(pixels_of "$screens/series_failed.png" "$STATUS_AREA" 'rgb(255,100,100)')" -gt 20 ] || fail "the status does not show the failure"
[ ! -e "$out/9_2048_1024" ] || fail "the series went on after its failed file"
if log_has "Hashing completed!"; then fail "a failed series said it completed"; fi

# STOP stays in view in a short window; the log takes the room of a tall one.
click "${AUTO_HASHING[@]}"   # off
replace_text "${START_NONCE_FIELD[@]}" 20000
replace_text "${NONCES_FIELD[@]}" 8192
click "${BENCHMARK[@]}"      # on: a long job that writes nothing
click "${START[@]}"
wait_for 60 "the long benchmark's start" log_has "Starting hashing..."
xdotool windowsize "$window" 720 400; xdotool mousemove 100 100
wait_for 30 "STOP in view of a short window" \
  screen_shows "$screens/short_window.png" 90x30+600+10 'rgb(255,100,100)' 1000
log_height() { convert "$1" -crop 1x1000+24+0 +repage -fill white +opaque black -fill black -opaque black \
  -format '%[fx:int((1-mean)*h)]' info:; }
usual_height() { [ "$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: [0-9]*x//p')" = 800 ]; }
log_grown() { import -window root "$1"; [ "$(log_height "$1")" -gt 250 ]; }
xdotool windowsize "$window" 720 1000; xdotool mousemove 100 110
wait_for 30 "the log to grow with a tall window" log_grown "$screens/tall_window.png"
xdotool windowsize "$window" 720 800
wait_for 30 "the window's usual height" usual_height
ask_to_stop "$screens/long_stop.png" || fail "the benchmark of 8192 nonces ended before its stop"
click "${DIALOG_STOP[@]}"
wait_for 120 "the long benchmark's end" log_has "Benchmark stopped by user: it writes no file."
click "${BENCHMARK[@]}"      # off again

# Closing the window ends the program normally and remembers the inputs.
close_program
[ ! -s "$work/stdout" ] || fail "the window printed on standard output: $(cat "$work/stdout")"
python3 - "$settings" "$out" <<'PY' || fail "the remembered inputs: $(cat "$settings")"
import json, sys
inputs = json.load(open(sys.argv[1]))
expected = {"account_id": "9", "nonces_per_file": "8192", "start_nonce": "20000", "output_directory": sys.argv[2],
            "auto_hashing": False, "allow_overlap": False, "benchmark": False, "disable_direct_io": True}
wrong = {k: inputs.get(k) for k, v in expected.items() if inputs.get(k) != v}
sys.exit(f"remembered wrongly: {wrong}" if wrong else 0)
PY
ls "$work/config/kest-hasher" | grep -qv '^settings.json$' && fail "a temporary file is left: $(ls "$work/config/kest-hasher")"

# The next start has them: START runs the same job (a benchmark here, of the remembered file).
open_window
click "${BENCHMARK[@]}"
replace_text "${NONCES_FIELD[@]}" 64
click "${START[@]}"
wait_for 120 "the remembered job's end" log_has "Hashing completed!"
log_has "Numeric ID:  9" || fail "the account ID was not remembered"
log_has "Start Nonce: 20000" || fail "the start nonce was not remembered"
close_program

# An error too long for one line, with a path too long to break at a space: wrapped, and copied whole.
long_dir="$work/$(printf 'a%.0s' $(seq 1 150))/missing"
python3 - "$settings" "$long_dir" <<'PY'
import json, sys
inputs = json.load(open(sys.argv[1]))
inputs["output_directory"] = sys.argv[2]
json.dump(inputs, open(sys.argv[1], "w"))
PY
open_window
click "${START[@]}"
wait_for 30 "the long error" screen_shows "$screens/long_error.png" 720x800+0+0 'rgb(255,100,100)' 1000
copied="$(clipboard_after press ctrl+c)" || fail "ctrl+c copied nothing"   # the Error window's text
grep -qF -- "$long_dir" <<< "$copied" || fail "the long error was not copied whole: $copied"
press Return                 # closes the Error window
wait_for 30 "Enter to close the Error window" \
  screen_lacks "$screens/long_error_closed.png" 720x800+0+0 'rgb(255,100,100)' 1000
close_program

# A damaged settings file is ignored with one log line; the window works as new.
printf '{"account_id": ' > "$settings"
open_window
log_has "The remembered inputs in $settings are damaged (" || fail "no line about the damaged settings"
[ "$(log_text | grep -c 'remembered inputs')" -eq 1 ] || fail "not one line about the damaged settings"
close_program

# A plan's part from the window: PLAN PART, the plan file typed and LOADed (this
# host's part is chosen, though another comes first), START checks it and
# writes its two directories (on two disks where /dev/shm is another file
# system: at once), a bar per disk naming its file, as the command line would.
PLAN_PART=(532 25)     # beside START while no job runs
PLAN_FIELD=(300 136)
PLAN_LOAD=(631 136)
host="$(hostname)"
mkdir -p "$work/part-a"
second_disk="$work/part-b"
if [ -d /dev/shm ] && shm="$(mktemp -d /dev/shm/kest_window_XXXXXX)"; then second_disk="$shm"; fi
mkdir -p "$second_disk"
cat > "$work/plan.json" <<PLAN
{"version": 1, "account": 11, "parts": [
  {"name": "elsewhere", "files": [{"dir": "/far/data", "start": 128, "count": 64}]},
  {"name": "$host", "files": [{"dir": "$work/part-a", "start": 0, "count": 64},
                              {"dir": "$second_disk", "start": 64, "count": 64}]}]}
PLAN
open_window
click "${DIRECT_IO[@]}"      # on: /dev/shm takes no direct I/O
click "${PLAN_PART[@]}"
replace_text "${PLAN_FIELD[@]}" "$work/plan.json"
click "${PLAN_LOAD[@]}"
wait_for 30 "the plan's parts in the log" log_has "Plan $work/plan.json: 2 part(s) for ID 11"
import -window root "$screens/plan_part.png"
click "${START[@]}"
xdotool mousemove 100 110    # off START, which a hovering pointer shades
# The disks' bars move the log down: the job's end is seen in the header and the files, then the log is found again.
complete() { [ -e "$1" ] && [ "$(record "$1")" -eq 64 ]; }
wait_for 120 "the part's first file" complete "$work/part-a/11_0_64"
wait_for 120 "the part's second file" complete "$second_disk/11_64_64"
wait_for 60 "START again after the part" eval 'import -window root "$work/part.png" && header_shows_start "$work/part.png"'
import -window root "$screens/plan_part_done.png"
measure_layout
log_has "Hashing completed! Part \"$host\": 2 of 2 file(s) done (0 resumed, 2 new)." \
  || fail "the part did not complete: $(log_text)"
log_has "disk 1: hashing 11_0_64 in $work/part-a" || fail "the part's first disk was not named: $(log_text)"
[ ! -e /far/data ] && [ ! -e "$work/part-a/11_128_64" ] || fail "another part's file was made"
mkdir -p "$work/reference-part"
KEST_HASHER_STATE_DIR="$work/reference-state" "$hasher" --id 11 --sn 64 --n 64 --ddio --path "$work/reference-part" \
  > "$work/reference.log" 2>&1 || fail "the command line's reference file: $(cat "$work/reference.log")"
cmp "$second_disk/11_64_64" "$work/reference-part/11_64_64" || fail "the part's file differs from the command line's"
close_program
rm -rf "$second_disk"
COPY=(636 649)               # a new window has no disk bars

# Closing the window during a job asks as STOP does; the program ends once the job has.
open_window
replace_text "${ID_FIELD[@]}" 7
replace_text "${NONCES_FIELD[@]}" 8192
click "${BENCHMARK[@]}"      # on: a long job that writes nothing
click "${START[@]}"
wait_for 60 "the long benchmark's start" log_has "Starting hashing..."
"$close_window" "$window"
wait_for 30 "the stop dialog after closing the window" stop_dialog_open "$screens/close_stop.png"
kill -0 "$pid" 2>/dev/null || fail "the program ended before its job's stop was confirmed"
click "${DIALOG_STOP[@]}"
program_ends 120
echo "window test passed"
