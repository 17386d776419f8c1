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

# One measurement; sets $verdict to what is wrong with it ("" when right). A loop through a
# server can slip or drop a period on a busy machine (PipeWire once moved its loop in the first
# second; another run had 4 flagged callbacks and a smeared model): when the program itself
# said so (a path change, a disturbance or flagged callbacks), the run is repeated once, as the
# 8 kHz server cases do. A wrong model the program said nothing about fails at once, and so
# does a second reported run.
measure_once() {
  local status=0
  verdict=""
  rm -f r.wav stdout stderr
  timeout -k 10 120 "$src/tools/sound-server" "$case" --rate 48000 -- \
    "$bin/lmsview_measure" --seconds 4 --output r.wav --json </dev/null >stdout 2>stderr || status=$?
  out=$(cat stdout)
  [ "$status" -eq 0 ] || fail "$case: status $status: $(cat stderr)"
  read -r rate frames _ is_float peak value rest_db < <("$tbin/wav_peek" r.wav)
  echo "$case: rate $rate, latency $peak, tap $value, the rest $rest_db dB; $(json_field flagged_callbacks) flagged callbacks, $(json_field disturbances) disturbances, path changes $(json_field path_changes)"
  [ "$rate $frames $is_float" = "48000 48000 1" ] || fail "$case: rate $rate frames $frames float $is_float"
  [ "$(json_field rate)" = 48000 ] || fail "$case: JSON '$out'"
  [ "$(json_field latency_samples)" = "$peak" ] || fail "$case: JSON latency vs the WAV's peak $peak"
  awk -v v="$value" -v r="$rest_db" 'BEGIN { exit !(v > 0.9999 && v < 1.0001 && r < -60) }' ||
    verdict="the pure loop is not one tap of 1.0: $value, the rest $rest_db dB"
  [ "$(json_field path_changes)" = "[]" ] || verdict="${verdict:+$verdict; }path changes $(json_field path_changes)"
}
json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" <<<"$out"; }
# Whether the program said that something went wrong in the loop.
reported() {
  [ "$(json_field path_changes)" != "[]" ] || [ "$(json_field disturbances)" != 0 ] ||
    [ "$(json_field flagged_callbacks)" != 0 ]
}

measure_once
if [ -n "$verdict" ]; then
  reported || fail "$case: $verdict, and the program said nothing of it"
  echo "note: $case: $verdict, reported by the program; repeating once"
  measure_once
  [ -z "$verdict" ] || fail "$case: $verdict, a second time"
fi
case $case in
  jack) [ $((peak % 64)) -eq 0 ] || fail "jack: latency $peak is not a whole number of periods" ;;
  pipewire) [ "$peak" -gt 0 ] && [ "$peak" -lt 4800 ] || fail "pipewire: latency $peak" ;;
esac
echo "$case: passed"
