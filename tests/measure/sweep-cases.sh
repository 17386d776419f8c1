#!/usr/bin/env bash
# lmsview_measure --signal sweep end to end through the virtual room, its loudspeaker distorting
# (tools/virtual-room: P(c) = c + a2 c^2 + a3 c^3 after a hard clip, computed 8x oversampled):
#   - a sine of amplitude A (the sweep at -20 dBFS RMS: A = 0.1414) through the polynomial gives
#     harmonic 2 at a2 A / 2 and 3 at a3 A^2 / 4 relative to the fundamental (1 + 3 a3 A^2 / 4,
#     divided out), checked within 0.5 dB in every third-octave band where the harmonic stands
#     30 dB over its noise floor, in front of a pure delay at 48 kHz and of a reverberant room
#     (T60 0.3 s) at 44.1 kHz; the latency exact (the room's loop delay plus its strongest tap);
#   - a hard clip at -20 dBFS (0.707 A): harmonics 3 and 5 of the clipped sine's Fourier series
#     (integrated here), 2 and 4 under -55 dB;
#   - a linear room: no harmonic in any band (the negative control), and its response within
#     -40 dB misalignment of the periodic noise's over the sweep's band, both at 40 dB SNR and
#     the same measuring time;
#   - two clocks 20 ppm apart: the clock read and corrected, the response as one clock's; one
#     clock in the reverberant room: nothing corrected (the negative control);
#   - the room's response changed during the second of two sweeps: said, and not settled;
#   - an xrun PortAudio flagged inside the second of three sweeps: left out and said; in its
#     silence after the sweep and its response: kept.
#
#   sweep-cases.sh BIN_DIR TEST_BIN_DIR SOURCE_DIR
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
fail_mode=count
bin=$(realpath -- "$1")
tbin=$(realpath -- "$2")
src=$(realpath -- "$3")
cd "$work"
json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" <<<"$out"; }
# shellcheck source=tools/result-figures.sh
. "$src/tools/result-figures.sh"

# measure ROOM_OPTIONS... -- PROGRAM_OPTIONS...: sets status, out, err, delay.
measure() {
  local opts=()
  while [ "$1" != "--" ]; do opts+=("$1"); shift; done
  shift
  status=0
  "$src/tools/virtual-room" --plugin "$bin/../lib/libasound_module_pcm_vroom.so" --format float "${opts[@]}" -- \
    "$bin/lmsview_measure" --json "$@" </dev/null >stdout 2>stderr || status=$?
  out=$(cat stdout)
  err=$(cat stderr)
  delay=$(sed -nE 's/.*loop delay ([0-9]+) frames.*/\1/p' stderr | head -n 1)
}

# harmonic CSV K WANT_DB: "bands worst" over the rows where harmonic K stands 30 dB over its
# noise: the number of such bands and the largest |level - WANT_DB|.
harmonic() {
  awk -F, -v k="$2" -v want="$3" '
    /^#/ || /^frequency/ { next }
    { db = $(4 + 3 * (k - 2)); noise = $(6 + 3 * (k - 2))
      if (db == "" || noise == "" || db - noise < 30) next
      n++; e = db - want; if (e < 0) e = -e; if (e > worst) worst = e }
    END { printf "%d %.3f\n", n, worst }' "$1"
}
# present CSV K: the number of bands that give harmonic K.
present() { awk -F, -v k="$2" '/^#/ || /^frequency/ { next } $(4 + 3 * (k - 2)) != "" { n++ } END { print n + 0 }' "$1"; }
# b_k / b_1 in dB of a unit sine clipped at C, by the midpoint rule over half a period.
clipped_series_db() {
  awk -v c="$1" -v k="$2" 'BEGIN { pi = atan2(0, -1); n = 20000
    for (i = 0; i < n; i++) { t = pi * (i + 0.5) / n; y = sin(t); if (y > c) y = c
      b1 += y * sin(t); bk += y * sin(k * t) }
    if (bk < 0) bk = -bk; printf "%.4f\n", 20 * log(bk / b1) / log(10) }'
}

a=0.141421356  # the sweep's amplitude at -20 dBFS RMS

# rate | room ("-": the wire, else make-room's tail in seconds) | a2 | a3
while IFS='|' read -r rate room a2 a3; do
  fail_case="$rate Hz, room $room, a2 $a2, a3 $a3"
  ir=()
  peak=0
  if [ "$room" != - ]; then
    "$src/tools/room/make-room" "$rate" "$room" >room.txt
    ir=(--ir room.txt)
    peak=$(taps room.txt | peak_of)
  fi
  measure "${ir[@]}" --speaker-a2 "$a2" --speaker-a3 "$a3" --noise-db -100 -- \
    --signal sweep --rate "$rate" --output r.wav --quiet
  [ "$status" -eq 0 ] || { fail "status $status: $err"; continue; }
  [ "$(json_field latency_samples)" = $((delay + peak)) ] ||
    fail "latency $(json_field latency_samples), expected $delay + $peak"
  fundamental=$(awk -v a="$a" -v a3="$a3" 'BEGIN { print 1 + 0.75 * a3 * a * a }')
  for k in 2 3; do
    want=$(awk -v a="$a" -v a2="$a2" -v a3="$a3" -v f="$fundamental" -v k="$k" \
      'BEGIN { r = k == 2 ? a2 * a / 2 : a3 * a * a / 4; printf "%.4f\n", 20 * log(r / f) / log(10) }')
    read -r bands worst < <(harmonic r.distortion.csv "$k" "$want")
    [ "$bands" -ge 10 ] || fail "harmonic $k 30 dB over the noise in only $bands bands"
    awk -v w="$worst" 'BEGIN { exit !(w <= 0.5) }' || fail "harmonic $k: $worst dB from $want dB"
    echo "$fail_case: harmonic $k within $worst dB of $want dB in $bands bands"
  done
done <<'CASES'
48000|-|0.5|1
44100|0.3|0.5|1
CASES

# Hard clipping at -20 dBFS of the sweep's 0.1414 peak: c / A = 0.7071.
fail_case="hard clip"
measure --speaker-clip -20 --noise-db -100 -- --signal sweep --rate 48000 --output r.wav --quiet
[ "$status" -eq 0 ] || fail "status $status: $err"
for k in 3 5; do
  want=$(clipped_series_db 0.70710678 "$k")
  read -r bands worst < <(harmonic r.distortion.csv "$k" "$want")
  [ "$bands" -ge 10 ] || fail "harmonic $k 30 dB over the noise in only $bands bands"
  awk -v w="$worst" 'BEGIN { exit !(w <= 0.5) }' || fail "harmonic $k: $worst dB from $want dB"
  echo "$fail_case: harmonic $k within $worst dB of $want dB in $bands bands"
done
# The even harmonics: none but the deconvolution's own leakage, the strong third's onset ringing
# into the next window at the lowest bands (-63 dB at 25 Hz, 45 dB under the third).
for k in 2 4; do
  loudest=$(awk -F, -v k="$k" '/^#/ || /^frequency/ { next } $(4 + 3 * (k - 2)) != "" && (m == "" || $(4 + 3 * (k - 2)) > m) { m = $(4 + 3 * (k - 2)) } END { print m == "" ? -999 : m }' r.distortion.csv)
  awk -v m="$loudest" 'BEGIN { exit !(m < -55) }' || fail "harmonic $k at $loudest dB"
done

# A linear room at 40 dB SNR (-60 dBFS of noise under the -20 dBFS excitation): no harmonic,
# and the sweep's response against the noise's over the same 20 s, in the sweep's band.
fail_case="linear room"
"$src/tools/room/make-room" 48000 0.3 >room.txt
measure --ir room.txt --noise-db -60 -- --signal sweep --rate 48000 --output sweep.wav --quiet
[ "$status" -eq 0 ] || fail "status $status: $err"
[ "$(json_field settled)" = true ] || fail "not settled: $out"
# One clock in a reverberant room: the clock difference the sweep reads stays under what it
# can tell, and nothing is resampled.
[ "$(json_field clock_corrected)" = false ] || fail "one clock corrected: $(json_field clock_ppm) ppm, resolution $(json_field clock_resolution_ppm)"
for k in 2 3 4 5; do
  [ "$(present sweep.distortion.csv "$k")" = 0 ] || fail "harmonic $k given in $(present sweep.distortion.csv "$k") bands"
done
grep -v '^#' sweep.distortion.csv | awk -F, 'NR > 1 && $2 != "" { bad = 1 } END { exit bad }' || fail "a THD given"
seconds=$(json_field seconds)
measure --ir room.txt --noise-db -60 -- --rate 48000 --length 0.5 --seconds "$seconds" --seed 7 --output noise.wav --quiet
[ "$status" -eq 0 ] || fail "noise run: status $status: $err"
# The band the sweep measures exactly: between its fades (a twelfth of an octave at each end).
m=$("$tbin/band_misalignment" sweep.wav noise.wav 21.19 20387)
awk -v m="$m" 'BEGIN { exit !(m <= -40) }' || fail "sweep against noise: $m dB"
echo "$fail_case: no harmonic; sweep against noise over 21.2 Hz to 20.4 kHz: $m dB"

# Two clocks: the microphone 20 ppm fast, two 3.1 s sweeps at 48 kHz (a 0.1 s response), 40 dB
# SNR. Each sweep is heard 3.8 frames after the one before: no path change; the clock read
# within 0.5 ppm and corrected; the response as at the first sweep's start on the output's
# clock: the room's loop delay then, to 0.02 frame, and within -40 dB of a one-clock run's over
# the sweep's band.
fail_case="two clocks"
measure --drift 20 --noise-db -60 -- --signal sweep --rate 48000 --length 0.1 --sweeps 2 --output drift.wav --quiet
[ "$status" -eq 0 ] || fail "status $status: $err"
[ "$(json_field path_changes)" = "[]" ] || fail "path changes: $out"
[ "$(json_field settled)" = true ] || fail "not settled: $out"
[ "$(json_field clock_corrected)" = true ] || fail "not corrected: $out"
[ "$(json_field time_base)" = '"output"' ] || fail "time base $(json_field time_base)"
[ "$(json_field response_at_s)" = 0.0 ] || fail "response at $(json_field response_at_s) s"
got=$(json_field clock_ppm)
fine=$(json_field latency_subsample)
drift_delay=$delay
awk -v g="$got" -v f="$fine" -v d="$delay" 'BEGIN { exit !(g > 19.5 && g < 20.5 && f - d < 0.02 && d - f < 0.02) }' ||
  fail "$got ppm, latency $fine (loop delay $delay at the start)"
# One clock, the loop as long (the room's 32 frames of the microphone clock's start delay).
measure --delay 32 --noise-db -60 -- --signal sweep --rate 48000 --length 0.1 --sweeps 2 --output one.wav --quiet
[ "$delay" = "$drift_delay" ] || fail "one clock: loop delay $delay, with two clocks $drift_delay"
[ "$status" -eq 0 ] || fail "one clock: status $status: $err"
m=$("$tbin/band_misalignment" drift.wav one.wav 21.19 20387)
awk -v m="$m" 'BEGIN { exit !(m <= -40) }' || fail "against one clock: $m dB"
echo "$fail_case: $got ppm, latency $fine (loop delay $drift_delay), $m dB from one clock's response"

# The 8000 Hz sweep of a 0.1 s response: its frames and its period (the sweep and its silence;
# sweep 2 starts one period in), from a run of one sweep.
sweep_frames_and_period() {
  measure -- --signal sweep --rate 8000 --length 0.1 --sweeps 1 --quiet
  local sweep_s silence_s
  sweep_s=$(grep -o '"sweep":{[^}]*' <<<"$out" | grep -o '"seconds":[0-9.]*' | cut -d: -f2)
  silence_s=$(json_field silence_s)
  sweep_frames=$(awk -v s="$sweep_s" 'BEGIN { printf "%d", s * 8000 + 0.5 }')
  period=$(awk -v s="$sweep_s" -v q="$silence_s" 'BEGIN { printf "%d", (s + q) * 8000 + 0.5 }')
  [ "$sweep_frames" -gt 0 ] && [ "$period" -gt "$sweep_frames" ] ||
    fail "sweep $sweep_s s, period $period frames"
}

# A path change during the second of two sweeps (8000 Hz, a 0.1 s response: a 2.5 s sweep),
# halfway through it.
fail_case="path change"
sweep_frames_and_period
half=$((sweep_frames / 2))
printf '0\n0\n0\n0.5\n' >moved.txt
measure --ir2 moved.txt --change-at $((period + half)) -- --signal sweep --rate 8000 --length 0.1 --sweeps 2
[ "$status" -eq 0 ] || fail "status $status: $err"
grep -q "the path changed during or before sweep 2" stderr || fail "not said: $err"
[ "$(json_field settled)" = false ] || fail "settled: $out"
echo "$fail_case: said (the room changed at frame $((period + half)), halfway through sweep 2 of period $period)"

# PortAudio flags an xrun (the device's transfers late, both directions; PortAudio recovers and
# the recording has a gap, the loop where it was) in the second of three sweeps: inside that
# sweep it differs from the third and is left out, said, the other two averaged; in its silence,
# after the sweep and its response were heard, it is kept and the three averaged. The latency
# is the loop's either way.
fail_case="xrun"
sweep_frames_and_period
for where in sweep silence; do
  if [ "$where" = sweep ]; then at=$((period + period / 3)); else at=$((2 * period - 400)); fi
  measure --xrun-at "$at" -- --signal sweep --rate 8000 --length 0.1 --sweeps 3
  [ "$status" -eq 0 ] || fail "in the $where: status $status: $err"
  [ "$(json_field latency_samples)" = "$delay" ] || fail "in the $where: latency $(json_field latency_samples), loop $delay"
  averaged=$(grep -o '"averaged":[0-9]*' <<<"$out" | cut -d: -f2)
  kept=$(grep -o '"flagged_sweeps_kept":\[[^]]*\]' <<<"$out")
  dropped=$(grep -o '"drop_outs":\[[^]]*\]' <<<"$out")
  if [ "$where" = sweep ]; then
    [ "$averaged" = 2 ] && [ "$kept" = '"flagged_sweeps_kept":[]' ] &&
      grep -q '"drop_outs":\[{"seconds":[0-9.]*,"sweep":2,"xrun":true,"checked_against":3}\]' <<<"$out" ||
      fail "in the sweep: averaged $averaged, $kept, $dropped"
    grep -q "^lmsview_measure: PortAudio flagged an input overflow and output underflow during sweep 2 (at [0-9.]* s): it differs from sweep 3 (a step or a gap); that sweep is left out" stderr ||
      fail "in the sweep: not said: $err"
    [ "$(json_field settled)" = false ] || fail "in the sweep: settled: $out"
  else
    [ "$averaged" = 3 ] && [ "$dropped" = '"drop_outs":[]' ] &&
      grep -q '"flagged_sweeps_kept":\[{"seconds":[0-9.]*,"sweep":2,"checked_by":"after","checked_against":null}\]' <<<"$out" ||
      fail "in the silence: averaged $averaged, $kept, $dropped"
    grep -q "^lmsview_measure: PortAudio flagged an input overflow and output underflow during sweep 2 (at [0-9.]* s): only after the sweep and its response were heard" stderr ||
      fail "in the silence: not said: $err"
    [ "$(json_field settled)" = true ] || fail "in the silence: not settled: $out"
  fi
  echo "$fail_case in the $where: $averaged sweeps averaged, latency $delay"
done

finish
echo "lmsview_measure sweep cases: all passed"
