#!/usr/bin/env bash
# lmsview_measure through real sound servers at 48 kHz (tools/sound-server), the program at its
# default rate (48000 chosen, the servers' own):
#   jack           JACK, the pure loop: one tap of 1.0 (the loop copies float samples) one
#                  JACK period (64 frames) late. The program's callbacks take JACK's blocks
#                  whole, so the extra frame of the four 8 kHz programs' one-frame callbacks
#                  is not there.
#   pipewire       PipeWire as shipped (graph at 48000 Hz), the pure loop: nothing resampled,
#                  so one tap of exactly 1.0 and nothing else
#   jack-room      the small room at 48 kHz (tools/room/make-room) in jconvolver: the latency
#                  is the period plus the room's strongest tap, the response the room's
#   pipewire-room  the same room in PipeWire's filter-chain convolver: the response the
#                  room's at the loop delay the latency gives
#   pulseaudio     the PulseAudio daemon at 48000 Hz, a null sink and its monitor: int16 in the
#                  server, so one tap of 1.0 within its rounding
#   pipewire-pulse PipeWire's graph through the PulseAudio protocol: the pure loop
#   pipewire-resampled  PipeWire at 48000 Hz with a 44100 Hz stream: the resampler is said before the
#                  stream starts and the JSON says "resampled" (the response is the resamplers',
#                  not checked); at 48000 Hz (the other cases) nothing is said
#   jack-sweep     JACK, the pure loop, measured with two sweeps (--signal sweep, a 0.1 s
#                  response: two sweeps of 3.1 s, 7.9 s in all): the latency one period, 64
#                  frames, exactly as with the noise, its sub-sample figure 64.00. JACK flags
#                  every period its server ran late (the dummy driver's timer, without realtime
#                  scheduling, wakes late every second or so on a busy machine), with nothing
#                  lost: the flagged sweeps are checked and kept. The first sweep often starts
#                  before the tool has wired the loop: it then differs from the second (its start
#                  unheard) and is left out, said; the second is kept.
# Each noise case measures 6 s of audio with a 1 s model and checks the WAV and the JSON summary: four
# periods settle a model, and two more leave room for a loop wired late (on a loaded machine the
# tool's JACK wiring came after 3 s of audio; the program discards the silence before the sound
# arrives, and at 4 s had nothing to show). The
# program runs with its default buffer latency, 0.1 s each way, as the four programs ask of a
# real device: with PortAudio's default low latency, a busy machine made PipeWire's loop move
# by 256 frames every second or two (reported as path changes, the model smeared).
#
#   server-cases.sh CASE BIN_DIR TEST_BIN_DIR SOURCE_DIR
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
case=$1
bin=$(realpath -- "$2")
tbin=$(realpath -- "$3")
src=$(realpath -- "$4")
cd "$work"
# shellcheck source=tools/result-figures.sh
. "$src/tools/result-figures.sh"
server=${case%-room}
stream_rate=48000
signal=(--seconds 6)
model_frames=48000
if [ "$case" = pipewire-resampled ]; then
  server=pipewire
  stream_rate=44100
fi
if [ "$case" = jack-sweep ]; then
  server=jack
  signal=(--signal sweep --length 0.1 --sweeps 2)
  model_frames=4800
fi
room=()
room_peak=0
if [ "${case%-room}" != "$case" ]; then
  "$src/tools/room/make-room" 48000 >room.txt
  room=(--ir room.txt)
  room_peak=$(taps room.txt | peak_of)
fi

# One measurement; sets $verdict to what is wrong with it ("" when right). A loop through a
# server can slip or drop a period on a busy machine (PipeWire once moved its loop in the first
# second; PulseAudio moves in its first seconds, and on a loaded machine later too): a wrong
# model the program called settled fails at once; one it did not call settled (it said why) is
# repeated once, as the 8 kHz server cases do, and fails if wrong again. A right model passes
# whatever the program said on the way (a path change in PulseAudio's first second).
measure_once() {
  local status=0
  verdict=""
  rm -f r.wav stdout stderr
  timeout -k 10 120 "$src/tools/sound-server" "$server" --rate 48000 "${room[@]}" -- \
    "$bin/lmsview_measure" --rate "$stream_rate" "${signal[@]}" --output r.wav --json </dev/null >stdout 2>stderr || status=$?
  out=$(cat stdout)
  [ "$status" -eq 0 ] || fail "$case: status $status: $(cat stderr)"
  if [ "$stream_rate" != 48000 ]; then
    grep -q "^lmsview_measure: PipeWire runs at 48000 Hz and this stream at $stream_rate Hz: a resampler is in the loop" stderr ||
      fail "$case: the resampler not said: $(cat stderr)"
    [ "$(json_field resampled)" = true ] || fail "$case: JSON '$out'"
    return
  fi
  ! grep -q "resampler" stderr || fail "$case: a resampler said at the server's rate: $(cat stderr)"
  [ "$(json_field resampled)" = false ] || fail "$case: JSON '$out'"
  read -r rate frames _ is_float peak value rest_db < <("$tbin/wav_peek" r.wav)
  echo "$case: rate $rate, latency $peak, tap $value, the rest $rest_db dB; $(json_field flagged_callbacks) flagged callbacks, $(json_field disturbances) disturbances, path changes $(json_field path_changes)"
  [ "$rate $frames $is_float" = "48000 $model_frames 1" ] || fail "$case: rate $rate frames $frames float $is_float"
  [ "$(json_field rate)" = 48000 ] || fail "$case: JSON '$out'"
  loop=$((peak - room_peak))
  if [ "$case" = jack-sweep ]; then
    # The sweep's response is band-limited (20 Hz to 21.6 kHz, faded): its peak is not one tap
    # of 1.0, but it lies exactly at the loop, and so does the sub-sample figure.
    echo "$case: sweeps averaged $(grep -o '"averaged":[0-9]*' <<<"$out"), flagged sweeps kept $(grep -o '"flagged_sweeps_kept":\[[^]]*\]' <<<"$out"), left out $(grep -o '"drop_outs":\[[^]]*\]' <<<"$out")"
    sed -n 's/^lmsview_measure: PortAudio flagged/  flagged/p' stderr
    if [ "$(json_field latency_samples)" = null ]; then
      verdict="no response found"
    elif [ "$(json_field latency_samples)" != "$peak" ]; then
      fail "$case: JSON latency $(json_field latency_samples) vs the WAV's peak $peak"
    else
      awk -v f="$(json_field latency_subsample)" -v l="$peak" 'BEGIN { exit !(f - l < 0.01 && l - f < 0.01) }' ||
        verdict="sub-sample latency $(json_field latency_subsample) at the peak $peak"
    fi
    if [ -n "$verdict" ] && [ "$(json_field settled)" = true ]; then
      fail "$case: $verdict, and the program called it settled"
    fi
    return
  fi
  if [ "$(json_field latency_samples)" = null ]; then
    # No response found (the loop moved under a busy machine and never held): said, not settled.
    verdict="no response found"
  elif [ "$(json_field latency_samples)" != "$peak" ]; then
    fail "$case: JSON latency $(json_field latency_samples) vs the WAV's peak $peak"
  elif [ ${#room[@]} -eq 0 ]; then
    awk -v v="$value" -v r="$rest_db" 'BEGIN { exit !(v > 0.9999 && v < 1.0001 && r < -60) }' ||
      verdict="the pure loop is not one tap of 1.0: $value, the rest $rest_db dB"
  else
    # The convolvers compute in float: about -140 dB seen; a resampler or a wrong room's rate
    # in the path leaves -40 dB or worse.
    m=$("$tbin/wav_peek" r.wav room.txt "$loop")
    echo "$case: misalignment $m dB against the room $loop samples late"
    awk -v m="$m" 'BEGIN { exit !(m < -100) }' ||
      verdict="the response is not the room's: misalignment $m dB at the loop delay $loop"
  fi
  if [ -n "$verdict" ] && [ "$(json_field settled)" = true ]; then
    fail "$case: $verdict, and the program called it settled"
  fi
}
json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" <<<"$out"; }

measure_once
[ "$stream_rate" = 48000 ] || { echo "$case: passed"; exit 0; }
if [ -n "$verdict" ]; then
  echo "note: $case: $verdict, not settled by the program's word ($(json_field not_settled_because)); repeating once"
  measure_once
  [ -z "$verdict" ] || fail "$case: $verdict, a second time"
fi
case $server in
  jack) [ "$loop" -eq 64 ] || fail "$case: the loop is $loop samples, not one period of 64" ;;
  # Two buffers of 0.1 s (6144 or 8192 in all in the runs here), rounded up at worst to powers of two,
  # and a quantum: well within half the model.
  pipewire | pipewire-pulse | pulseaudio) [ "$loop" -gt 0 ] && [ "$loop" -lt 24000 ] || fail "$case: the loop is $loop samples" ;;
esac
echo "$case: passed"
