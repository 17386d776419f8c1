#!/usr/bin/env bash
# lmsview_measure end to end through the virtual room: a table of rooms at their rates, each
# measured for a few seconds with a 1 s model. The loop latency must be exact (the room's loop
# delay, which it prints, plus the room's strongest tap) and the WAV within a misalignment
# bound of the room's own response at that delay (int16 rounding at the microphone leaves about
# -75 dB after two periods; the bound is -50 dB). Then faults: a slip reported at its time and
# the model on the new delay; noise at 40 dB SNR near the least-squares figure; an xrun is a
# disturbance, not a change.
#
#   room-cases.sh BIN_DIR TEST_BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$(realpath -- "$1")
tbin=$(realpath -- "$2")
src=$(realpath -- "$3")
work=$(mktemp -d)
trap 'cd /; rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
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

# The strongest tap of a room file (0-based, '#' lines skipped).
room_peak() {
  grep -v '^#' "$1" | awk '{ v = $1 < 0 ? -$1 : $1; if (NR == 1 || v > m) { m = v; i = NR - 1 } } END { print i }'
}

# rate | room file ("-": a single tap 1.0) | extra room options
while IFS='|' read -r rate room extra; do
  name="$rate Hz, ${room##*/}"
  ir=()
  peak=0
  if [ "$room" != "-" ]; then
    ir=(--ir "$rooms/$room")
    peak=$(room_peak "$rooms/$room")
  fi
  read -r -a extra_opts <<<"$extra"
  measure "${ir[@]}" "${extra_opts[@]}" -- --rate "$rate" --seconds 3 --output r.wav
  [ "$status" -eq 0 ] || { fail "$name: status $status: $err"; continue; }
  [ -n "$delay" ] || { fail "$name: the room printed no loop delay: $err"; continue; }
  [ "$(json_field latency_samples)" = $((delay + peak)) ] ||
    fail "$name: latency $(json_field latency_samples), expected $delay + $peak"
  [ "$(json_field path_changes)" = "[]" ] || fail "$name: path changes in '$out'"
  read -r wrate wframes _ is_float _ < <("$tbin/wav_peek" r.wav)
  [ "$wrate $wframes $is_float" = "$rate $rate 1" ] || fail "$name: WAV $wrate Hz, $wframes frames"
  if [ "$room" = "-" ]; then
    printf '1\n' >wire.txt
    m=$("$tbin/wav_peek" r.wav wire.txt "$delay")
  else
    m=$("$tbin/wav_peek" r.wav "$rooms/$room" "$delay")
  fi
  awk -v m="$m" 'BEGIN { exit !(m < -50) }' || fail "$name: misalignment $m dB"
  echo "$name: latency $((delay + peak)) exact, misalignment $m dB"
done <<'CASES'
8000|small-room|
8000|-|
8000|inverted|
CASES

# A slip of +64 frames at 3 s of audio (a period boundary of the 1 s model): reported at 3 s,
# and after 7 s the model is the wire at the new delay.
measure --slip 64 --slip-at 24000 -- --rate 8000 --seconds 7 --output s.wav
changes=$(grep -o '"path_changes":\[[^]]*\]' <<<"$out" | cut -d: -f2-)
[ "$status" -eq 0 ] || fail "slip: status $status: $err"
[ "$changes" = '[{"seconds":3.0}]' ] || fail "slip: path changes $changes"
[ "$(json_field latency_samples)" = $((delay + 64)) ] ||
  fail "slip: latency $(json_field latency_samples), expected $delay + 64"
printf '1\n' >wire.txt
m=$("$tbin/wav_peek" s.wav wire.txt $((delay + 64)))
awk -v m="$m" 'BEGIN { exit !(m < -50) }' || fail "slip: misalignment $m dB after the slip"
echo "slip: reported at 3.0 s, latency $((delay + 64)), misalignment $m dB"

# Noise at 40 dB below the signal (the wire at -20 dBFS, noise at -60 dBFS): after 5 s, four
# periods averaged, the closed form 1 / (K SNR) is -46.0 dB.
measure --noise-db -60 -- --rate 8000 --seconds 5 --output n.wav
[ "$status" -eq 0 ] || fail "noise: status $status: $err"
m=$("$tbin/wav_peek" n.wav wire.txt "$delay")
awk -v m="$m" 'BEGIN { exit !(m > -47.5 && m < -44.5) }' || fail "noise: misalignment $m dB, not -46 +- 1.5"
echo "noise at 40 dB SNR: misalignment $m dB after 5 s (closed form -46.0 dB)"

# An xrun at 6.5 s: PortAudio flags it, the period it spoils is a disturbance, not a change,
# and the average goes on at the same delay.
measure --xrun-at 52000 -- --rate 8000 --seconds 10 --output x.wav
[ "$status" -eq 0 ] || fail "xrun: status $status: $err"
[ "$(json_field path_changes)" = "[]" ] || fail "xrun: path changes in '$out'"
[ "$(json_field disturbances)" = 1 ] || fail "xrun: disturbances in '$out'"
[ "$(json_field flagged_callbacks)" -ge 1 ] || fail "xrun: no flagged callback in '$out'"
m=$("$tbin/wav_peek" x.wav wire.txt "$delay")
awk -v m="$m" 'BEGIN { exit !(m < -50) }' || fail "xrun: misalignment $m dB"
echo "xrun: one disturbance, $(json_field flagged_callbacks) flagged callback(s), misalignment $m dB"

[ "$failures" -eq 0 ] || exit 1
echo "lmsview_measure through the virtual room: all cases passed"
