#!/usr/bin/env bash
# A real measurement read by the report: lmsview_blas in a window on a private X server,
# measuring the virtual room through PortAudio until the room halts, then lmsview_report on the
# out.txt it wrote. The latency it reports is the room's loop delay plus the room's own tap,
# and the polarity is the room's. For a room that decays, the room-acoustic table has a finite
# EDT, T20, T30, C50, C80, D50 and Ts in every octave band from 125 Hz up, and its broadband
# T30 is the report's own.
#
#   report-e2e.sh ROOM POLARITY FRAMES DECAY   run under: tools/headless-window run -- ...
#
# ROOM is a file of tools/rooms; POLARITY is what the report must say (positive or inverted);
# FRAMES how long the room runs; DECAY is "decays" for a room with a reverberant tail, whose
# band table must be full, or "sparse".
# Needs LMSVIEW_SOURCE (the source tree) and LMSVIEW_BUILD (the build tree) in the environment.
set -euo pipefail

room_name=$1
polarity=$2
frames=$3
decay=$4
src=${LMSVIEW_SOURCE:?}
build=${LMSVIEW_BUILD:?}
hw() { "$src/tools/headless-window" "$@"; }
room=$src/tools/rooms/$room_name

# The time scale (sanitizer builds run the program slower, ThreadSanitizer about 25 000
# frames/s: LMSVIEW_TEST_TIME_SCALE stretches the wait for the room's last frame) and a
# private working directory, entered.
# shellcheck source=tests/e2e/case-setup.sh
. "$src/tests/e2e/case-setup.sh"
# taps and peak_of (the peak rule).
# shellcheck source=tools/result-figures.sh
. "$src/tools/result-figures.sh"

fail_case="report on $room_name"
fail_context() {
  echo "--- program stderr:"
  hw errors app 2>/dev/null || true
  if [ -f report.json ]; then cat report.json; fi
}

# A figure of the report's JSON (one "name": value per line).
figure() { sed -nE "s/^  \"$1\": \"?([^\",]*)\"?,?$/\1/p" report.json; }

# The room's strongest tap (lowest index among equals), its comments dropped.
room_peak=$(taps "$room" | peak_of)

# 40000 frames (5 s of audio, a multiple of the 64-frame period) is ample for a sparse room;
# a room with a diffuse tail needs longer for the tail to stand 45 dB clear of what the
# adaptation has not yet removed.
hw start app -- "$src/tools/virtual-room" --ir "$room" --frames "$frames" --done "$work/done" \
  -- "$build/bin/lmsview_blas"
id=$(hw wait-window ' [lmsview 8000Hz]' 10) || fail "no window"
delay=""
for _ in $(seq 100); do
  delay=$(sed -nE 's/.*virtual room: loop delay ([0-9]+) frames.*/\1/p' "$HEADLESS_WINDOW_DIR/app.err" | head -n1)
  [ -n "$delay" ] && break
  sleep 0.05
done
[ -n "$delay" ] || fail "the room did not report its loop delay"
for _ in $(seq $((300 * scale))); do [ -e "$work/done" ] && break; sleep 0.1; done
[ -e "$work/done" ] || fail "the room did not reach its frame limit"
hw key "$id" Escape
status=$(hw wait-exit app 5) || fail "still running after Escape"
[ "$status" -eq 0 ] || fail "exit status $status"

set +e
"$build/bin/lmsview_report" out.txt --json --wav ir.wav --png ir.png >report.json 2>report.err
status=$?
set -e
[ "$status" -eq 0 ] || fail "lmsview_report status $status: $(cat report.err)"
[ ! -s report.err ] || fail "lmsview_report wrote to stderr: $(cat report.err)"

expected=$((delay + room_peak))
peak=$(figure peak_index)
[ "$peak" = "$expected" ] || fail "peak at tap $peak, expected loop delay $delay + room tap $room_peak"
latency=$(figure peak_time_ms)
awk -v l="$latency" -v e="$expected" 'BEGIN { exit !(l == e / 8) }' ||
  fail "latency $latency ms, expected $expected taps at 8000 Hz"
sub=$(figure subsample_peak_samples)
awk -v s="$sub" -v e="$expected" 'BEGIN { d = s - e; exit !(d < 0.05 && d > -0.05) }' ||
  fail "sub-sample peak $sub, expected $expected"
[ "$(figure polarity)" = "$polarity" ] || fail "polarity $(figure polarity), expected $polarity"
[ "$(figure first_arrival_index)" = "$expected" ] || fail "first arrival at $(figure first_arrival_index)"
if [ ! -s ir.wav ] || [ ! -s ir.png ]; then fail "no WAV or PNG written"; fi

# The band table: an array of the JSON with its line breaks and blanks removed (no jq needed).
band() { tr -d '\n ' <report.json | sed -nE "s/.*\"$1\":\[([^]]*)\].*/\1/p"; }
# Six octave bands at 8000 Hz (63 Hz to 2 kHz); 0.5 s of taps hold too few periods of 63 Hz
# for its decay times, so the bands from 125 Hz up must be finite.
finite_list() { awk -F, -v name="$1" '{ if (NF != 6) exit 1; for (i = 2; i <= NF; i++) if ($i !~ /^-?[0-9.]+(e-?[0-9]+)?$/) exit 1 }' <<<"$2" ||
  fail "$1 is not six figures, finite from 125 Hz up: [$2]"; }
t30=$(figure t30_s)
if [ "$decay" = decays ]; then
  [ "$t30" != null ] || fail "no broadband T30 for a room that decays"
  for name in band_edt_s band_t20_s band_t30_s band_c50_db band_c80_db band_d50_percent band_ts_ms; do
    finite_list "$name" "$(band "$name")"
  done
  "$build/bin/lmsview_report" out.txt >report.txt 2>report.err || fail "text report: $(cat report.err)"
  broadband=$(sed -nE 's/^  T30 \(s\) .* ([0-9.]+)$/\1/p' report.txt)
  [ "$broadband" = "$(printf '%.3f' "$t30")" ] ||
    fail "the table's broadband T30 ($broadband) is not the report's T30 ($t30)"
fi
echo "bands: T30 [$(band band_t30_s)] s, C80 [$(band band_c80_db)] dB, decay range [$(band band_decay_range_db)] dB; broadband T30 $t30 s"
echo "ok: $room_name: loop delay $delay + room tap $room_peak = peak $peak ($latency ms), $polarity"
