#!/usr/bin/env bash
# End-to-end cases of one measurement program through a real sound server (tools/sound-server):
# the real binary in a real window on a private X server, its audio through PipeWire,
# pipewire-pulse, the PulseAudio daemon or JACK, started for this case alone at 8000 Hz.
#
#   server-cases.sh CASE SERVER PROGRAM [ROOM]      run under: tools/headless-window run -- ...
#
# CASE
#   measure   20 s of audio, then ESC: status 0, and out.txt holds the room (ROOM, default a
#             pure loop of one tap 1.0) shifted to its own peak: misalignment under -20 dB, the
#             peak value the room's strongest tap within 2 %, the peak index inside the
#             server's window of loop delays (on JACK exactly its loop delay plus the room's
#             tap). The window's "peak pos" readout is the peak of out.txt.
#   report    the measure case, then lmsview_report on its out.txt gives the latency the window
#             shows.
#   killed    the server is killed (SIGKILL) 8 s into the measurement: the window stays and
#             says the audio stopped, ESC writes the coefficients measured until then (exactly
#             the model the window shows, its peak at the server's loop delay), status 1,
#             nothing hangs.
#   resampled PipeWire at 48000 Hz (as shipped): a pure loop measures the resamplers' taps.
#   wrong-rate JACK at 48000 Hz: the program cannot open its stream and says so; status 1.
#
# Sound servers can move their loop delay inside a run (a slip, seen on PipeWire and, under
# load, PulseAudio): the model then mixes two alignments. The program says so at exit on stderr
# ("the audio path changed", or "flagged by the audio device" when PortAudio flagged the
# callbacks). Such a run may be repeated, twice at most; a wrong model the program said nothing
# about fails the case.
#
# Needs LMSVIEW_SOURCE and LMSVIEW_BUILD in the environment; LMSVIEW_TEST_TIME_SCALE stretches
# the waits.
set -euo pipefail

case_name=$1
server=$2
program=$3
room_file=${4:-}
src=${LMSVIEW_SOURCE:?}
build=${LMSVIEW_BUILD:?}
hw() { "$src/tools/headless-window" "$@"; }
caption=' [lmsview 8000Hz]'
name=$(basename "$program")

# shellcheck source=tests/e2e/case-setup.sh
. "$src/tests/e2e/case-setup.sh"

# The loop delays each server gives the programs' 8000 Hz stream with its 100 ms of latency
# asked each way (frames from the program's output to its input), with a margin over what was
# seen (README, "Measuring through your sound system"). JACK's is fixed, its period (64) plus
# one (PortAudio's one-callback output delay), whatever is asked. PipeWire honours the 100 ms:
# 1000 or 1128 at the start (with PortAudio's default low latency it gave 128-409); one loaded
# CI run through pipewire-pulse moved to 744 after a path change it reported, so the window
# starts at 600, still far above what the default latency gives. PulseAudio (through the ALSA
# plugin) starts at 200, 400, 799 or 999, in steps of its 25 ms fragments: how many were queued
# when the stream started (16 runs of the killed case on one machine: 200 in 3 of them); 69-275
# with the default latency, so its window tells a loop from junk but not a short latency, which
# the PipeWire cases catch. It reaches 848-1382 once underruns have grown its buffer; PipeWire's PulseAudio protocol grows its
# buffer on underruns too (1512 from the start on a machine loaded far past its two cores). A
# stream opened with less latency than asked fails these windows.
case "$server" in
  jack) window_lo=65; window_hi=65 ;;
  pipewire) window_lo=600; window_hi=1300 ;;
  pipewire-pulse) window_lo=600; window_hi=1600 ;;
  pulseaudio) window_lo=150; window_hi=1500 ;;
  *) echo "unknown server $server" >&2; exit 2 ;;
esac

in_window() { [ "$1" -ge "$window_lo" ] && [ "$1" -le "$window_hi" ]; }

fail_case="$case_name, $server, $name"
fail_context() {
  echo "--- program and server stderr:"
  hw errors app 2>/dev/null || true
  server_logs
}

# The room as one number per line (comments dropped); a pure loop without ROOM.
if [ -n "$room_file" ]; then
  grep -v '^#' "$room_file" >room.txt
  room_args=(--ir "$room_file")
else
  echo 1 >room.txt
  room_args=()
fi

# coefficients, peak_of (the peak rule) and misalignment_db (here against room.txt moved so
# that its strongest tap lies at the peak of out.txt).
# shellcheck source=tools/result-figures.sh
. "$src/tools/result-figures.sh"
room_peak=$(peak_of <room.txt)
room_peak_value=$(sed -n "$((room_peak + 1))p" room.txt)

check_result_file() {
  [ -f out.txt ] || fail "no out.txt"
  [ "$(wc -l <out.txt)" -eq 4000 ] || fail "out.txt has $(wc -l <out.txt) lines"
  if grep -qiE 'nan|inf' out.txt; then fail "non-finite coefficient in out.txt"; fi
}

# The yellow pixels of the window's "peak pos" readout (rows 5-12 of the 501x401 client area,
# the plot's bars are green) as text, for comparing a screenshot with a rendered result.
readout_pixels() {
  convert "$1" -crop 160x8+0+5 +repage -depth 8 txt:- | awk '/#FFFF55/ { print $1 }'
}

start_program() {
  rm -f out.txt
  mkdir -p logs
  # Every run is bounded: the server set-up, the run and the stop together.
  hw start app -- timeout -k 5 $((90 * scale)) "$src/tools/sound-server" "$server" \
    --logs "$work/logs" --ready-timeout $((15 * scale)) "${room_args[@]}" "$@" -- "$program"
  id=$(hw wait-window "$caption" $((30 * scale))) || fail "no window with caption '$caption'"
  [ "$(hw size "$id")" = "501 401" ] || fail "client area $(hw size "$id")"
}

# The program's stderr (and the tool's). Searched as a file: a `grep -q` at the end of a pipe
# stops reading early, and with pipefail the pipe then fails.
app_err() { echo "$HEADLESS_WINDOW_DIR/app.err"; }
said_slip() { grep -qE 'the audio path changed|flagged by the audio device' "$(app_err)"; }

# Lets the started program measure 20 s of audio, and more after a path change it said.
listen() {
  pause 20
  # Within the first 20 s at most: PulseAudio's stream may start up to 2 s late.
  [ "$server" != pulseaudio ] || pause 2
  # A server that moves the loop (PipeWire does when the machine is busy) is said on stderr as it
  # happens, and the model needs some 12 s to settle on the new loop: the run goes on for 12 s
  # after each change said, three at most, so that the result is that of a loop that held still.
  local said=0 now extensions=0
  while now=$(grep -c 'path changed at' "$(app_err)"); [ "$now" -gt "$said" ] && [ "$extensions" -lt 3 ]; do
    echo "the program said the path changed (${now} lines): 12 s more"
    said=$now
    extensions=$((extensions + 1))
    pause 12
  done
}

# One measurement of 20 s of audio (more after a path change said). Returns 0 when the model is
# right, 1 when it is wrong (with $verdict saying why); fails the case for anything else.
measure_once() {
  start_program
  listen
  hw screenshot "$id" window.png
  hw key "$id" Escape
  local status
  status=$(hw wait-exit app $((10 * scale))) || fail "still running 10 s after ESC"
  [ "$status" -eq 0 ] || fail "exit status $status after ESC"
  check_result_file
  peak=$(coefficients <out.txt | peak_of)
  value=$(coefficients <out.txt | sed -n "$((peak + 1))p")
  delay=$((peak - room_peak))
  m=$(misalignment_db "$delay" room.txt <out.txt)
  echo "$server, $name: loop delay $delay, peak $peak = $value (room: $room_peak_value at tap" \
    "$room_peak), misalignment $m dB"
  verdict=""
  awk -v m="$m" 'BEGIN { exit !(m < -20) }' || verdict="misalignment $m dB"
  awk -v v="$value" -v r="$room_peak_value" 'BEGIN { d = v - r; if (d < 0) d = -d; if (r < 0) r = -r; exit !(d <= 0.02 * r) }' ||
    verdict="$verdict${verdict:+, }peak value $value, room's $room_peak_value"
  in_window "$delay" ||
    verdict="$verdict${verdict:+, }loop delay $delay outside $window_lo..$window_hi"
  [ -z "$verdict" ]
}

# Runs CHECK (measure_once or killed_once); a failed run may be repeated, at most twice, while
# the program said that its audio path changed or that the device flagged its callbacks (a
# loaded CI machine once saw PipeWire move the loop in two runs in a row, each reported). A
# wrong model the program said nothing about fails at once.
with_repeats() {
  local tries
  for tries in 1 2 3; do
    if "$1"; then return 0; fi
    said_slip || break
    [ "$tries" -lt 3 ] || break
    echo "repeated: $verdict, and the program reported:" \
      "$(grep -m 1 -E 'the audio path changed|flagged by the audio device' "$(app_err)")"
  done
  fail "$verdict$(said_slip || echo ', and the program did not say that the audio path changed')"
}

# The server killed (SIGKILL, as a crashing or OOM-killed server goes) 8 s after the program
# started. Returns 1 with $verdict when the model is not one of the loop; fails the case for
# anything else.
killed_once() {
  start_program --kill-after 8
  pause 8
  for _ in $(seq $((100 * scale))); do
    grep -q 'sound-server: killed' "$(app_err)" && break
    sleep 0.1
  done
  grep -q 'sound-server: killed' "$(app_err)" || fail "the server was not killed"
  pause 3
  [ ! -e "$HEADLESS_WINDOW_DIR/app.status" ] ||
    fail "the program ended by itself (status $(cat "$HEADLESS_WINDOW_DIR/app.status"))"
  message=$(sed -n 's/^[^:]*: \(audio stopped: .*\)$/\1/p' "$(app_err)" | head -n 1)
  # PortAudio 19.6's ALSA back end sometimes does not see a dead PipeWire as a failure: its audio
  # thread then retries for ever ("Expression ... failed" lines without end), the stream stays
  # active without callbacks. The program's watchdog says so a second after the last callback
  # ("no audio since ..."), and the stop then times out, as for a device whose every recovery
  # fails (e2e case device-stuck).
  local stuck=""
  if [ -z "$message" ]; then
    message=$(sed -n 's/^[^:]*: \(no audio since [0-9.]* s\)$/\1/p' "$(app_err)" | head -n 1)
    [ -z "$message" ] || stuck=1
  fi
  [ -n "$message" ] || fail "the program did not report that the audio stopped"
  hw screenshot "$id" window.png
  hw key "$id" Escape
  local status
  status=$(hw wait-exit app $((10 * scale))) || fail "still running 10 s after ESC"
  # Keep the program's own lines of a flood of PortAudio retries.
  grep -v '^Expression ' "$(app_err)" >app.err || true
  mv app.err "$(app_err)"
  [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
  grep -q "the measurement was cut short" "$(app_err)" || fail "no word that it was cut short"
  check_result_file
  # The window showed, frozen since the audio stopped, exactly the model that ESC then wrote,
  # and the failure under the peak readout (after it the callbacks the device flagged before,
  # as on a loaded machine).
  local shown
  if [ -n "$stuck" ]; then shown=$(window_message ""); else shown=$(window_message "$message"); fi
  "$build/tests/lmsview_render" out.txt expected.ppm 1.0 "$shown" || fail "cannot render out.txt"
  hw same-image window.png expected.ppm ||
    fail "the window does not show the pass of out.txt with '$shown'"
  if [ -n "$stuck" ]; then
    grep -q "audio stopped: the device does not respond" "$(app_err)" ||
      fail "PortAudio was stuck, and the program did not say the device does not respond"
    echo "note: PortAudio stuck retrying after the $server server died; the window said" \
      "'$message' (the watchdog), and the stop timed out at ESC"
  fi
  peak=$(coefficients <out.txt | peak_of)
  value=$(coefficients <out.txt | sed -n "$((peak + 1))p")
  delay=$((peak - room_peak))
  echo "$server killed: '$message'; loop delay $delay, peak value $value," \
    "misalignment $(misalignment_db "$delay" room.txt <out.txt) dB"
  verdict=""
  in_window "$delay" || verdict="loop delay $delay outside $window_lo..$window_hi"
  [ -z "$verdict" ]
}

case "$case_name" in
  measure)
    with_repeats measure_once
    # The window's readout is the peak of the file written a moment later.
    "$build/tests/lmsview_render" out.txt expected.ppm 1.0 || fail "cannot render out.txt"
    [ "$(readout_pixels window.png)" = "$(readout_pixels expected.ppm)" ] ||
      fail "the window's peak readout is not that of out.txt (peak $peak)"
    ;;

  report)
    with_repeats measure_once
    "$build/tests/lmsview_render" out.txt expected.ppm 1.0 || fail "cannot render out.txt"
    [ "$(readout_pixels window.png)" = "$(readout_pixels expected.ppm)" ] ||
      fail "the window's peak readout is not that of out.txt (peak $peak)"
    json=$("$build/bin/lmsview_report" out.txt --json) || fail "lmsview_report failed"
    reported=$(sed -nE 's/.*"peak_time_ms": *([-0-9.e+]+).*/\1/p' <<<"$json" | head -n 1)
    [ -n "$reported" ] || fail "no peak_time_ms in: $json"
    echo "window: peak pos $peak = $(awk -v p="$peak" 'BEGIN { print p / 8 }') ms; report: $reported ms"
    awk -v r="$reported" -v p="$peak" 'BEGIN { d = r - p / 8; exit !(d < 1e-6 && d > -1e-6) }' ||
      fail "lmsview_report gives $reported ms, the window tap $peak"
    ;;

  killed)
    with_repeats killed_once
    ;;

  resampled)
    # The server at 48000 Hz (PipeWire as shipped): the 8000 Hz stream is resampled both ways,
    # and the model of a pure loop is the resamplers' response, not one tap: what a user
    # measures without the README's rate setting. (A loaded CI run saw PipeWire move this loop
    # at 15 s, said, and the model not settled again at 20 s: listen waits for it.)
    start_program --rate 48000
    listen
    hw key "$id" Escape
    status=$(hw wait-exit app $((10 * scale))) || fail "still running 10 s after ESC"
    [ "$status" -eq 0 ] || fail "exit status $status after ESC"
    check_result_file
    peak=$(coefficients <out.txt | peak_of)
    taps=$(coefficients <out.txt | sed -n "$((peak)),$((peak + 4))p" | awk '{ printf "%s%.3f", (NR > 1 ? " " : ""), $1 }')
    echo "$server at 48000 Hz, pure loop: peak at $peak; taps $((peak - 1))..$((peak + 3)): $taps;" \
      "misalignment against one tap: $(misalignment_db "$peak" room.txt <out.txt) dB"
    # The loop itself gives one tap of 1.000 at 8000 Hz (the measure cases); resampled, the
    # peak loses a quarter or more and its neighbours carry the rest.
    read -r before top next _ <<<"$taps"
    awk -v t="$top" -v b="$before" -v n="$next" 'BEGIN {
          if (t < 0) t = -t; if (b < 0) b = -b; if (n < 0) n = -n
          exit !(t > 0.4 && t < 0.9 && (b > 0.1 || n > 0.1)) }' ||
      fail "a pure loop at 48000 Hz gave taps $taps around $peak: not a resampled loop"
    ;;

  wrong-rate)
    # JACK at 48000 Hz: PortAudio cannot open an 8000 Hz stream on it. The window and stderr
    # say so, with both rates and what to do; no plot and no peak index; nothing is measured
    # or written; status 1.
    start_program --rate 48000
    said=$'cannot open the audio stream: Invalid sample rate
lmsview measures at 8000 Hz; the device runs at 48000 Hz
run the sound server at 8000 Hz (README, "Measuring through your sound system") or measure at the device\'s rate with lmsview_measure'
    for _ in $(seq $((100 * scale))); do
      grep -q "with lmsview_measure" "$(app_err)" && break
      sleep 0.05
    done
    pause 0.5  # two display passes after the message
    [ "$(sed -n 's/^lmsview_[a-z0-9]*: //p' "$(app_err)" | head -n 3)" = "$said" ] ||
      fail "stderr does not say: $said"
    hw screenshot "$id" window.png
    "$build/tests/lmsview_render" --no-audio expected.ppm "$said" ||
      fail "cannot render the window without audio"
    hw same-image window.png expected.ppm || fail "the window does not show exactly: $said"
    hw key "$id" Escape
    status=$(hw wait-exit app $((10 * scale))) || fail "still running 10 s after ESC"
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    [ ! -e out.txt ] || fail "out.txt was written"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name $server $name"
