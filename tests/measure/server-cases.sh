#!/usr/bin/env bash
# lmsview_measure through real sound servers at 48 kHz (tools/sound-server), the pure loop:
#   jack      JACK at 48000 Hz: the rate is JACK's own; the response one tap of 1.0 (the loop
#             copies float samples), the latency a whole number of JACK periods (64 frames)
#   pipewire  PipeWire as shipped (graph at 48000 Hz), the program at its default rate: 48000
#             chosen, nothing resampled, so one tap of exactly 1.0 and nothing else
# Each case measures 4 s of audio with a 1 s model and checks the WAV and the JSON summary.
#
#   server-cases.sh CASE BIN_DIR TEST_BIN_DIR SOURCE_DIR
set -euo pipefail
case=$1
bin=$(realpath -- "$2")
tbin=$(realpath -- "$3")
src=$(realpath -- "$4")
work=$(mktemp -d)
trap 'cd /; rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# One measurement; its checks fail with a message. A PipeWire graph can slip once as the stream
# settles (seen in the first second under load): the program must then say so, and the run is
# repeated once, as the 8 kHz server cases do; a second change, or a wrong model, fails.
measure_once() {
  local status=0
  rm -f r.wav stdout stderr
  timeout -k 10 120 "$src/tools/sound-server" "$case" --rate 48000 -- \
    "$bin/lmsview_measure" --seconds 4 --output r.wav --json </dev/null >stdout 2>stderr || status=$?
  out=$(cat stdout)
  [ "$status" -eq 0 ] || fail "$case: status $status: $(cat stderr)"
  read -r rate frames _ is_float peak value rest_db < <("$tbin/wav_peek" r.wav)
  echo "$case: rate $rate, latency $peak, tap $value, the rest $rest_db dB; $(json_field flagged_callbacks) flagged callbacks"
  [ "$rate $frames $is_float" = "48000 48000 1" ] || fail "$case: rate $rate frames $frames float $is_float"
  [ "$(json_field rate)" = 48000 ] || fail "$case: JSON '$out'"
  [ "$(json_field latency_samples)" = "$peak" ] || fail "$case: JSON latency vs the WAV's peak $peak"
  awk -v v="$value" -v r="$rest_db" 'BEGIN { exit !(v > 0.9999 && v < 1.0001 && r < -60) }' ||
    fail "$case: the pure loop is not one tap of 1.0: $value, the rest $rest_db dB"
}
json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" <<<"$out"; }

measure_once
if [ "$(json_field path_changes)" != "[]" ]; then
  grep -q "path changed" stderr || fail "$case: a path change in the JSON that stderr did not say"
  echo "note: $case: the path changed during the run and was reported ($(json_field path_changes)); repeating once"
  measure_once
  [ "$(json_field path_changes)" = "[]" ] || fail "$case: path changes twice in a row: '$out'"
fi
case $case in
  jack) [ $((peak % 64)) -eq 0 ] || fail "jack: latency $peak is not a whole number of periods" ;;
  pipewire) [ "$peak" -gt 0 ] && [ "$peak" -lt 4800 ] || fail "pipewire: latency $peak" ;;
esac
echo "$case: passed"
