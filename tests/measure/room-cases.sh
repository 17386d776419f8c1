#!/usr/bin/env bash
# lmsview_measure end to end through the virtual room: a table of rooms at 8000, 44100, 48000
# and 96000 Hz, int16 and float samples, up to a 2 s response at 96 kHz (192000 taps), each
# measured for four periods of its model (settled takes two averaged: the first fills the loop,
# the second is held until the third confirms it). The loop latency must be exact (the room's loop
# delay, which it prints, plus the room's strongest tap) and the WAV within a misalignment
# bound of the room's own response at that delay (int16 rounding at the microphone leaves about
# -72 dB after one averaged period, bound -65 dB; float samples -150 dB, bound -120 dB). Then faults: a slip reported at its time and
# the model on the new delay; noise at 40 dB SNR near the least-squares figure; an xrun is a
# disturbance, not a change.
#
#   room-cases.sh BIN_DIR TEST_BIN_DIR SOURCE_DIR
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
fail_mode=count
bin=$(realpath -- "$1")
tbin=$(realpath -- "$2")
src=$(realpath -- "$3")
cd "$work"
rooms=$src/tools/rooms
json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" <<<"$out"; }

# measure ROOM_OPTIONS... -- PROGRAM_OPTIONS...: sets status, out, err, delay (the room's loop
# delay as it printed it).
measure() {
  local opts=()
  while [ "$1" != "--" ]; do opts+=("$1"); shift; done
  shift
  status=0
  "$src/tools/virtual-room" --plugin "$bin/../lib/libasound_module_pcm_vroom.so" "${opts[@]}" -- \
    "$bin/lmsview_measure" --quiet --json "$@" </dev/null >stdout 2>stderr || status=$?
  out=$(cat stdout)
  err=$(cat stderr)
  delay=$(sed -nE 's/.*loop delay ([0-9]+) frames.*/\1/p' stderr | head -n 1)
}

# shellcheck source=tools/result-figures.sh
. "$src/tools/result-figures.sh"

# rate | room: a file of tools/rooms, "-" for a single tap 1.0, or "make S" for the small room
#   of tools/room/make-room at the rate with an S-second tail | samples | model length | seconds
while IFS='|' read -r rate room format length seconds; do
  name="$rate Hz, $room, $format"
  ir=()
  peak=0
  file=""
  case $room in
    -) printf '1\n' >wire.txt; file=wire.txt ;;
    make\ *)
      file=room-$rate.txt
      "$src/tools/room/make-room" "$rate" "${room#make }" >"$file"
      ir=(--ir "$file") ;;
    *) file=$rooms/$room; ir=(--ir "$file") ;;
  esac
  [ "$room" = - ] || peak=$(taps "$file" | peak_of)
  measure "${ir[@]}" --format "$format" -- --rate "$rate" --length "$length" --seconds "$seconds" \
    --output r.wav
  [ "$status" -eq 0 ] || { fail "$name: status $status: $err"; continue; }
  [ -n "$delay" ] || { fail "$name: the room printed no loop delay: $err"; continue; }
  [ "$(json_field latency_samples)" = $((delay + peak)) ] ||
    fail "$name: latency $(json_field latency_samples), expected $delay + $peak"
  [ "$(json_field path_changes)" = "[]" ] || fail "$name: path changes in '$out'"
  [ "$(json_field settled)" = true ] || fail "$name: not settled: $out $err"
  model_taps=$(awk -v r="$rate" -v l="$length" 'BEGIN { printf "%d", r * l + 0.5 }')
  read -r wrate wframes _ is_float _ < <("$tbin/wav_peek" r.wav)
  [ "$wrate $wframes $is_float" = "$rate $model_taps 1" ] || fail "$name: WAV $wrate Hz, $wframes frames"
  m=$("$tbin/wav_peek" r.wav "$file" "$delay")
  # int16 at the microphone: its rounding, -72 dB; float: the room's own arithmetic.
  bound=-65
  [ "$format" = float ] && bound=-120
  awk -v m="$m" -v b="$bound" 'BEGIN { exit !(m < b) }' || fail "$name: misalignment $m dB (bound $bound)"
  echo "$name: latency $((delay + peak)) exact, misalignment $m dB"
done <<'CASES'
8000|small-room|s16|1|4
8000|-|s16|1|4
8000|inverted|s16|1|4
44100|make 0.3|s16|1|4
48000|make 0.3|s16|1|4
48000|make 0.3|float|1|4
96000|make 0.3|s16|1|4
96000|make 1.9975|float|2.5|10
CASES
printf '1\n' >wire.txt

# A slip at 3 s of audio (a period boundary of the 1 s model), of 64 frames at 8000 Hz and of a
# PipeWire quantum, 128 frames, at 48 kHz: said as a slip of that many frames at 3 s, not as a
# change; the measurement goes on at the reference instant (the latency as it was at the start,
# the wire at the old delay, the loop moved by the slip since).
for case in 8000:64 48000:128; do
  rate=${case%:*}
  slip=${case#*:}
  measure --slip "$slip" --slip-at $((3 * rate)) -- --rate "$rate" --seconds 7 --output s.wav
  slips=$(grep -o '"slips":\[[^]]*\]' <<<"$out" | cut -d: -f2-)
  [ "$status" -eq 0 ] || fail "slip at $rate Hz: status $status: $err"
  [ "$slips" = "[{\"seconds\":3.0,\"frames\":$slip}]" ] || fail "slip at $rate Hz: slips $slips in '$out'"
  [ "$(json_field path_changes)" = "[]" ] || fail "slip at $rate Hz: path changes in '$out'"
  [ "$(json_field latency_samples)" = "$delay" ] ||
    fail "slip at $rate Hz: latency $(json_field latency_samples), expected $delay"
  [ "$(json_field loop_moved_frames)" = "$slip.0" ] || fail "slip at $rate Hz: moved $(json_field loop_moved_frames)"
  m=$("$tbin/wav_peek" s.wav wire.txt "$delay")
  awk -v m="$m" 'BEGIN { exit !(m < -65) }' || fail "slip at $rate Hz: misalignment $m dB"
  echo "slip of $slip at $rate Hz: said at 3.0 s, latency $delay at the start, misalignment $m dB"
done

# Two clocks at 48 kHz: the microphone's converter PPM fast (the room's convention), steady or
# wandering by +-A ppm over P frames, at 40 dB SNR (the room's own interpolator is right up to
# 0.45 x rate only: above, its error changes with the drift's fraction, -50 dB of the signal
# from period to period, which a quieter room shows the path watch as changes). The figure within 0.5 ppm, no change, settled, and the
# response at its stated instant: the loop delay then is the room's at the start plus
# drift(response_at_s x rate) (docs/virtual-room.md), to 0.01 frame.
while IFS='|' read -r ppm wander period seconds; do
  name="$ppm ppm (wander $wander)"
  w=()
  [ "$wander" = 0 ] || w=(--drift-wander "$wander" --drift-wander-period "$period")
  measure --drift "$ppm" "${w[@]}" --noise-db -60 -- --rate 48000 --seconds "$seconds"
  [ "$status" -eq 0 ] || { fail "$name: status $status: $err"; continue; }
  [ "$(json_field path_changes)" = "[]" ] || fail "$name: path changes in '$out'"
  [ "$(json_field settled)" = true ] || fail "$name: not settled: $out"
  [ "$(json_field time_base)" = '"output"' ] || fail "$name: time base $(json_field time_base)"
  got=$(json_field clock_ppm)
  at=$(json_field response_at_s)
  fine=$(json_field latency_subsample)
  # The rate now (the last two periods) against the room's rate there; the latency at the instant.
  awk -v g="$got" -v p="$ppm" -v a="$wander" -v per="$period" -v s="$seconds" -v at="$at" -v f="$fine" -v d="$delay" '
    function drift(n) { return 1e-6 * (p * n + (per > 0 ? a * per / (2 * 3.14159265358979) * (1 - cos(2 * 3.14159265358979 * n / per)) : 0)) }
    BEGIN {
      n1 = (s - 2.5) * 48000; n2 = (s - 1.5) * 48000
      truth = 1e6 * (drift(n2) - drift(n1)) / (n2 - n1)
      expected = d + drift(at * 48000)
      bad = (g - truth > 0.5 || truth - g > 0.5) || (f - expected > 0.01 || expected - f > 0.01)
      printf "%s ppm: said %s (true %.2f), latency %.3f at %s s (expected %.3f)\n", p, g, truth, f, at, expected
      exit bad
    }' || fail "$name: $(json_field clock_ppm) ppm, latency $fine"
done <<'CASES'
0|0|0|6
20|0|0|6
-100|0|0|6
1000|0|0|6
20|2|960000|12
CASES

# Noise at 40 dB below the signal (the wire at -20 dBFS, noise at -60 dBFS): after 5 s, four
# periods averaged, the closed form 1 / (K SNR) is -46.0 dB.
measure --noise-db -60 -- --rate 8000 --seconds 5 --output n.wav
[ "$status" -eq 0 ] || fail "noise: status $status: $err"
m=$("$tbin/wav_peek" n.wav wire.txt "$delay")
awk -v m="$m" 'BEGIN { exit !(m > -47.5 && m < -44.5) }' || fail "noise: misalignment $m dB, not -46 +- 1.5"
[ "$(json_field settled)" = true ] || fail "noise at 40 dB SNR: not settled: $out"
echo "noise at 40 dB SNR: misalignment $m dB after 5 s (closed form -46.0 dB)"

# The same wire under noise as loud as its signal (0 dB SNR): a model of four periods has a
# misalignment near 1 / (K SNR) = -6 dB, and the program says, even with --quiet, that it has
# not settled, and why; the result is still written.
measure --noise-db -20 -- --rate 8000 --seconds 5 --output q.wav
[ "$status" -eq 0 ] || fail "0 dB SNR: status $status: $err"
[ "$(json_field settled)" = false ] || fail "0 dB SNR: settled in '$out'"
grep -q '^lmsview_measure: the response has not settled: its estimated misalignment is -[0-9.]* dB (a settled one is under -20 dB)' stderr ||
  fail "0 dB SNR: no closing line that the response has not settled: $err"
[ -s q.wav ] || fail "0 dB SNR: no result written"
echo "noise at 0 dB SNR: estimated misalignment $(json_field estimated_misalignment_db) dB, said not settled"

# An xrun at 6.5 s: PortAudio flags it, the period it spoils is a disturbance, not a change,
# and the average goes on at the same delay.
measure --xrun-at 52000 -- --rate 8000 --seconds 10 --output x.wav
[ "$status" -eq 0 ] || fail "xrun: status $status: $err"
[ "$(json_field path_changes)" = "[]" ] || fail "xrun: path changes in '$out'"
[ "$(json_field disturbances)" = 1 ] || fail "xrun: disturbances in '$out'"
[ "$(json_field flagged_callbacks)" -ge 1 ] || fail "xrun: no flagged callback in '$out'"
m=$("$tbin/wav_peek" x.wav wire.txt "$delay")
awk -v m="$m" 'BEGIN { exit !(m < -65) }' || fail "xrun: misalignment $m dB"
echo "xrun: one disturbance, $(json_field flagged_callbacks) flagged callback(s), misalignment $m dB"

finish
echo "lmsview_measure through the virtual room: all cases passed"
