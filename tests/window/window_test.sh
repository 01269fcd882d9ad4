#!/usr/bin/env bash
# The real window on a virtual display (run under xvfb-run, 720x800 screen):
# it opens and is drawn, a benchmark job started from it completes, a real
# file is started, stopped and confirmed, and only that file is gone; a file
# kept with KEEP FILE is resumed by START (auto-hashing on) to the file the
# command line makes; a new file overlapping another is refused in the Error
# window, and made with Allow overlap ticked; then the window closes and the
# program ends with status 0. The folder chooser changes the output directory
# only when a folder is picked.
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
BENCHMARK=(28 441)
DIRECT_IO=(318 441)
COPY=(636 632)
DIALOG_KEEP=(360 450)
DIALOG_STOP=(495 450)
ERROR_OK=(360 460)      # OK of the Error window (the overlap refusal, wrapped over several lines)

click() { xdotool mousemove "$1" "$2" click 1; sleep 0.3; }
# Keys held for a moment: a tap shorter than a frame would go unseen.
replace_text() {
  click "$1" "$2"
  xdotool keydown ctrl+a; sleep 0.2; xdotool keyup ctrl+a
  xdotool type --delay 30 "$3"; sleep 0.3
}
# The log panel's text, through the window's own Copy button and the clipboard.
log_text() { click "${COPY[@]}"; xclip -o -selection clipboard 2>/dev/null; }
log_has() { log_text | grep -qF -- "$1"; }
log_matches() { log_text | grep -qE -- "$1"; }
# A hash file stub: 4096 zero bytes ending in the resume record (value, end marker).
write_stub() { head -c 4088 /dev/zero > "$1"; printf "$2\xaf\xfe\xaf\xfe" >> "$1"; }

mkdir -p "$work/home"
# No desktop session here: no settings daemon, no accessibility bus for GTK to wait for.
HOME="$work/home" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 "$hasher" > "$work/stdout" 2> "$work/stderr" &
pid=$!
window=""
find_window() { window="$(xdotool search --name '^KEST Hasher$' 2>/dev/null | head -1)"; [ -n "$window" ]; }
wait_for 60 "the window titled KEST Hasher" find_window
# PoCL's device is found where it is installed (as by ./test.sh), or no device at all.
wait_for 60 "the first frames and the GPU detection" log_matches '^Detected [0-9]+ GPU\(s\)\.$|^No GPUs detected\. Using CPU only\.$'


# Drawn, not blank: many colours, and the START button's accent yellow where it belongs.
import -window root "$screens/window.png"
colours="$(convert "$screens/window.png" -format '%k' info:)"
[ "$colours" -gt 50 ] || fail "the screenshot has only $colours colours"
start_pixel="$(convert "$screens/window.png" -format '%[pixel:p{620,15}]' info:)"
[[ "$start_pixel" == *"254,254,23"* ]] || fail "no accent colour on START: $start_pixel"

# A benchmark job of 64 nonces, started from the window.
replace_text "${ID_FIELD[@]}" 7
replace_text "${NONCES_FIELD[@]}" 64
click "${AUTO_HASHING[@]}"   # off: a single file from nonce 0
click "${BENCHMARK[@]}"
click "${DIRECT_IO[@]}"      # the temporary directory may not take direct I/O
click "${START[@]}"
wait_for 120 "Hashing completed! in the log" log_has "Hashing completed!"
log_has "*BENCHMARK MODE*" || fail "the benchmark job did not run in benchmark mode"
if ls "$work/home" | grep -q '^7_'; then fail "the benchmark job wrote a file: $(ls "$work/home")"; fi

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
replace_text "${NONCES_FIELD[@]}" 4096
click "${BENCHMARK[@]}"
replace_text "${START_NONCE_FIELD[@]}" 64
click "${START[@]}"
wait_for 60 "the job's file 7_64_4096" test -e "$out/7_64_4096"
click "${START[@]}"          # STOP in the header
import -window root "$screens/stop_dialog.png"
click "${DIALOG_STOP[@]}"
wait_for 120 "the deletion line in the log" log_has "Deleted the partial file of the stopped run: 7_64_4096"
[ ! -e "$out/7_64_4096" ] || fail "the stopped job's file is still there"
[ -e "$out/7_0_64" ] || fail "the older, complete file is gone"
log_has "Hashing stopped by user." || fail "no stop line in the log"
import -window root "$screens/after_stop.png"

# KEEP FILE, then START with auto-hashing on (one file): the kept file is
# resumed, not followed by a new one, and ends as the command line makes it.
click "${AUTO_HASHING[@]}"   # on: a series of "1" file after the account's files
replace_text "${NONCES_FIELD[@]}" 512
click "${START[@]}"
wait_for 60 "the series' file 7_64_512" test -e "$out/7_64_512"
click "${START[@]}"          # STOP in the header
click "${DIALOG_KEEP[@]}"
wait_for 120 "the keep line in the log" log_has "Kept the partial file 7_64_512: START with the same inputs resumes it."
wait_for 60 "the stop line in the log" log_has "Hashing stopped by user."
record() { od -An -tu4 -j $(($(stat -c %s "$1") - 8)) -N 4 "$1" | tr -d ' '; }
kept="$(record "$out/7_64_512")"
[ "$kept" -lt 512 ] || fail "the kept file is already complete ($kept nonces)"
click "${START[@]}"
wait_for 60 "the resume note" log_has "Resuming the incomplete file 7_64_512 ($kept of 512 nonces in it) as file 1 of 1"
wait_for 300 "Hashing completed! after the resume" log_has "Hashing completed!"
[ "$(ls "$out" | grep -c '^7_')" -eq 2 ] || fail "the resume made another file: $(ls "$out")"
mkdir -p "$work/reference"
"$hasher" --id 7 --sn 64 --n 512 --ddio --path "$work/reference" > "$work/reference.log" 2>&1 \
  || fail "the command line's reference file: $(cat "$work/reference.log")"
cmp "$out/7_64_512" "$work/reference/7_64_512" || fail "the resumed file differs from the command line's"

# A new file over 7_64_512 is refused in the Error window: no job, no file.
click "${AUTO_HASHING[@]}"   # off: a single file from the Start Nonce
replace_text "${START_NONCE_FIELD[@]}" 100
replace_text "${NONCES_FIELD[@]}" 64
log_before="$(log_text)"
click "${START[@]}"
sleep 1
import -window root "$screens/overlap_refused.png"
# The Error window's text colour, give or take its smoothed edges (a window without it shows a few dozen).
error_pixels="$(convert "$screens/overlap_refused.png" -fuzz 20% -fill black +opaque 'rgb(255,100,100)' \
  -fill white -opaque 'rgb(255,100,100)' -format '%[fx:int(mean*w*h)]' info:)"
[ "$error_pixels" -gt 500 ] || fail "no error text on the screen ($error_pixels pixels)"
[ ! -e "$out/7_100_64" ] || fail "the refused job made its file"
click "${ERROR_OK[@]}"
[ "$(log_text)" = "$log_before" ] || fail "the refused job wrote to the log: $(log_text)"

# The same with Allow overlap ticked: the file is made.
click "${ALLOW_OVERLAP[@]}"
click "${START[@]}"
wait_for 120 "Hashing completed! for the overlapping file" log_has "Hashing completed!"
[ "$(record "$out/7_100_64")" -eq 64 ] || fail "the overlapping file is not complete"

# Closing the window ends the program normally.
"$close_window" "$window"
for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
kill -0 "$pid" 2>/dev/null && fail "the program did not end after its window closed"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after closing the window"
grep -q "Creating app instance..." "$work/stdout" || fail "no start-up lines on standard output"
echo "window test passed"
