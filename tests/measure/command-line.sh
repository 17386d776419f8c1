#!/usr/bin/env bash
# lmsview_measure's command line as a table: every option, bad values (status 2, one message,
# before any audio and without touching an earlier result), --seconds, SIGTERM, an unwritable
# output, a device that fails mid-run (the result kept, status 1). No audio device: no-device.sh.
# Audio comes from the virtual room at 8000 Hz (a single tap 1.0: the loop delay is the room's
# 256-frame output buffer, exactly).
#
#   command-line.sh VERSION BIN_DIR TEST_BIN_DIR SOURCE_DIR
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
fail_mode=count
version=$1
bin=$(realpath -- "$2")
tbin=$(realpath -- "$3")
src=$(realpath -- "$4")
pid=
at_exit() { if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; fi; }
cd "$work"
m=$bin/lmsview_measure
room() { "$src/tools/virtual-room" --plugin "$bin/../lib/libasound_module_pcm_vroom.so" "$@"; }

# run ARGS...: sets status, out, err (the program alone, no audio set-up).
run() {
  status=0
  "$m" "$@" </dev/null >stdout 2>stderr || status=$?
  out=$(cat stdout)
  err=$(cat stderr)
}
# in_room [ROOM OPTIONS] -- ARGS...: the program in the virtual room.
in_room() {
  local opts=()
  while [ "$1" != "--" ]; do opts+=("$1"); shift; done
  shift
  status=0
  room "${opts[@]}" -- "$m" "$@" </dev/null >stdout 2>stderr || status=$?
  out=$(cat stdout)
  err=$(cat stderr)
}
json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" <<<"$out"; }

previous=$'an earlier result\r\n'

# --- questions ---
for q in --help -h; do
  run "$q"
  [ "$status" -eq 0 ] || fail "$q: status $status"
  [[ "$out" == "usage: lmsview_measure [--rate HZ] [--length SECONDS] [--seconds SECONDS]"* ]] ||
    fail "$q: stdout '$out'"
  for option in --rate --length --seconds --level --output --json --quiet --latency --input \
    --output-device --list-devices; do
    [[ "$out" == *"$option"* ]] || fail "$q: the help does not mention $option"
  done
  [ -z "$err" ] || fail "$q: stderr '$err'"
done
run --version
[ "$status" -eq 0 ] && [ "$out" = "lmsview_measure (lmsview) $version" ] ||
  fail "--version: status $status, stdout '$out'"

# --- refused before any audio: status 2, one message naming the problem, the result kept ---
# Column 3: "room" for the checks made once the devices are known (run in the virtual room);
# the others are made before the audio system is touched (run without any device: a program
# that went on would fail with status 1, not 2).
while IFS='|' read -r args named where; do
  printf '%s' "$previous" >keep.txt
  printf '%s' "$previous" >keep.wav
  mkdir -p dir.wav
  read -r -a argv <<<"$args"
  if [ "$where" = room ]; then
    in_room -- "${argv[@]}"
  else
    run "${argv[@]}"
  fi
  [ "$status" -eq 2 ] || fail "$args: status $status (2 expected)"
  [ -z "$out" ] || fail "$args: stdout '$out'"
  [[ "$err" == "lmsview_measure: "*"$named"* ]] || fail "$args: stderr '$err'"
  [[ "$err" != *"virtual room: loop delay"* ]] || fail "$args: the stream was started"
  [ "$(cat keep.txt)" = "$(printf '%s' "$previous")" ] || fail "$args changed keep.txt"
  [ "$(cat keep.wav)" = "$(printf '%s' "$previous")" ] || fail "$args changed keep.wav"
done <<'CASES'
--bogus|unknown argument '--bogus'|
stray|unknown argument 'stray'|
--rate|--rate needs a value|
--input --seconds 3|--input needs a value, not the option '--seconds'|
--seed 0|--seed must be a whole number from 1 to 4294967295|
--rate abc|--rate must be a whole number|
--rate 8000.5|--rate must be a whole number|
--rate 0|--rate must be a whole number|
--length 0|--length must be a positive number|
--length -1|--length must be a positive number|
--length nan|--length must be a positive number|
--seconds x|--seconds must be a positive number|
--seconds 0|--seconds must be a positive number|
--level 3|--level must be a level in dBFS|
--level abc|--level must be a level in dBFS|
--json=yes|--json takes no value|
--latency -1|--latency must be a number of seconds from 0 to 2|
--latency 3|--latency must be a number of seconds from 0 to 2|
--output keep.mp3|--output must name a .wav or a .txt file|
--rate 8000 --length 0.3 --output keep.txt|a .txt result is the 8000 Hz, 4000-tap result file|room
--rate 8000 --length 0.001|the model takes 16 to|room
--rate 8000 --length 1000000|the model takes 16 to|room
--rate 8000 --length 0.00001|is not a whole number of samples|room
--rate 8000 --level 0|would clip|room
--rate 8000 --output /nonexistent/dir/r.wav|cannot write /nonexistent/dir/r.wav|
--rate 8000 --output dir.wav|cannot write dir.wav: it is a directory|
--input no-such-device|no input device named 'no-such-device'|room
--output-device no-such-device|no output device named 'no-such-device'|room
--rate 192000|the audio devices refuse 192000 Hz|room
CASES

# --- measurements ---
# --seconds with a result file, JSON and one status line per second of audio.
printf '%s' "$previous" >r.txt
in_room -- --rate 8000 --length 0.5 --seconds 2 --output r.txt --json
[ "$status" -eq 0 ] || fail "--seconds 2: status $status: $err"
[ "$(json_field latency_samples)" = 256 ] || fail "--seconds 2: latency in '$out'"
[ "$(json_field polarity)" = 1 ] || fail "--seconds 2: polarity in '$out'"
[ "$(json_field seconds)" = 2.0 ] || fail "--seconds 2: seconds in '$out'"
[ "$(json_field taps)" = 4000 ] || fail "--seconds 2: taps in '$out'"
[ "$(json_field stopped_by)" = '"seconds"' ] || fail "--seconds 2: stopped_by in '$out'"
[ "$(wc -l <r.txt)" -eq 4000 ] || fail "--seconds 2: r.txt has $(wc -l <r.txt) lines"
awk 'NR == 257 { if ($2 < 0.999 || $2 > 1.001) exit 1 }' r.txt || fail "tap 256 of r.txt: $(sed -n 257p r.txt)"
status_lines=$(grep -c '^ *[0-9.]* s  latency' stderr || true)
[ "$status_lines" -eq 2 ] || fail "--seconds 2: $status_lines status lines: $err"

# WAV: 32-bit float, the rate, the taps, sample 0 = tap 0. --quiet: nothing on stderr but the room.
in_room -- --rate 8000 --length 1 --seconds 4 --output r.wav --quiet --latency 0.05
[ "$status" -eq 0 ] || fail "wav: status $status: $err"
read -r rate frames channels is_float peak value _ < <("$tbin/wav_peek" r.wav)
[ "$rate $frames $channels $is_float $peak" = "8000 8000 1 1 256" ] ||
  fail "wav: rate $rate frames $frames channels $channels float $is_float peak $peak"
awk -v v="$value" 'BEGIN { exit !(v > 0.999 && v < 1.001) }' || fail "wav: peak value $value"
[ -z "$(grep -v '^virtual room' stderr || true)" ] || fail "--quiet: stderr '$err'"
[ -z "$(find . -name 'r.wav.*')" ] || fail "wav: temporary files left"

# On a terminal: one line, updated in place (carriage return, erase to the end of the line),
# and the last state left standing with a newline. script(1) gives the program a terminal.
if command -v script >/dev/null; then
  status=0
  room --paced -- script -qec "$m --rate 8000 --length 0.5 --seconds 2" /dev/null \
    </dev/null >tty.txt 2>/dev/null || status=$?
  [ "$status" -eq 0 ] || fail "terminal: status $status"
  updates=$(grep -o $'\033\\[K' tty.txt | wc -l)
  [ "$updates" -ge 3 ] || fail "terminal: $updates updates of the line"
  tr '\r' '\n' <tty.txt | grep -q '^ *2\.0 s  latency 256 samples' || fail "terminal: no final 2.0 s line"
  [ "$(grep -c '' tty.txt)" -le 3 ] || fail "terminal: the status took $(grep -c '' tty.txt) lines"
fi

# --level: what is played has that RMS (full scale 32768 in the room's int16 samples).
in_room --record played -- --rate 8000 --length 0.5 --seconds 1.5 --level -26 --quiet
[ "$status" -eq 0 ] || fail "--level -26: status $status"
rms=$(od -An -v -td2 -w2 played.played.raw | awk 'NR > 1000 && NR <= 9000 { s += $1 * $1; n++ }
  END { printf "%.1f", sqrt(s / n) }')
awk -v r="$rms" 'BEGIN { want = 32768 * 10 ^ (-26 / 20); exit !(r > 0.98 * want && r < 1.02 * want) }' ||
  fail "--level -26: played RMS $rms"

# SIGTERM: runs until told; the result and the summary are kept.
rm -f t.wav
status=0
# (virtual-room itself in the background: it passes SIGTERM on to the program)
"$src/tools/virtual-room" --plugin "$bin/../lib/libasound_module_pcm_vroom.so" --paced -- \
  "$m" --rate 8000 --length 0.5 --output t.wav --json </dev/null >stdout 2>stderr &
pid=$!
for _ in $(seq 1 300); do
  grep -q 'latency 256 samples' stderr 2>/dev/null && break
  sleep 0.1
done
kill -TERM "$pid"
wait "$pid" || status=$?
pid=
out=$(cat stdout)
[ "$status" -eq 0 ] || fail "SIGTERM: status $status: $(cat stderr)"
[ "$(json_field stopped_by)" = '"signal"' ] || fail "SIGTERM: '$out'"
[ -f t.wav ] && [ "$("$tbin/wav_peek" t.wav | cut -d' ' -f5)" = 256 ] || fail "SIGTERM: t.wav"

# A device that fails mid-run: the result so far is written, the failure said, status 1.
in_room --fail-after 20480 -- --rate 8000 --length 0.5 --output f.wav --json
[ "$status" -eq 1 ] || fail "failing device: status $status: $err"
[ "$(json_field stopped_by)" = '"device"' ] || fail "failing device: '$out'"
[ -f f.wav ] && [ "$("$tbin/wav_peek" f.wav | cut -d' ' -f5)" = 256 ] || fail "failing device: f.wav"
# The same in a sweep run (2.3 s sweeps with 0.85 s of silence at 8000 Hz): the device fails in
# the second of three, and the first is kept as the response.
in_room --fail-after 40000 -- --rate 8000 --signal sweep --length 0.1 --sweeps 3 --output fs.wav --json
[ "$status" -eq 1 ] || fail "failing device, sweeps: status $status: $err"
[ "$(json_field stopped_by)" = '"device"' ] && [ "$(json_field averaged)" = 1 ] ||
  fail "failing device, sweeps: '$out'"
[ -f fs.wav ] && [ "$("$tbin/wav_peek" fs.wav | cut -d' ' -f5)" = 256 ] || fail "failing device, sweeps: fs.wav"

# Stopped before one whole period was heard: nothing measured, nothing written, status 1.
printf '%s' "$previous" >keep.wav
in_room -- --rate 8000 --length 0.5 --seconds 0.6 --output keep.wav
[ "$status" -eq 1 ] || fail "too short: status $status"
[[ "$err" == *"nothing measured"* ]] || fail "too short: stderr '$err'"
[ "$(cat keep.wav)" = "$(printf '%s' "$previous")" ] || fail "too short: keep.wav changed"

# Stopped after 1.5 periods averaged (3 of a 0.5 s model: the first fills the loop, the second
# is held for the third): the same, and the JSON says so beside the count.
in_room -- --rate 8000 --length 0.5 --seconds 1.5 --json --quiet
[ "$(json_field settled)" = false ] && [ "$(json_field periods_averaged)" = 1 ] ||
  fail "three periods: '$out'"
in_room -- --rate 8000 --length 0.5 --seconds 2 --json --quiet
[ "$(json_field settled)" = true ] && [ "$(json_field periods_averaged)" = 3 ] ||
  fail "four periods: '$out'"

# Without --output and --seconds, the start says the response will not be kept (and with
# --seconds it does not).
in_room -- --rate 8000 --length 0.5 --seconds 1
[[ "$err" != *"not kept"* ]] || fail "--seconds: the note of an unkept response: $err"
"$src/tools/virtual-room" --plugin "$bin/../lib/libasound_module_pcm_vroom.so" --paced -- \
  "$m" --rate 8000 --length 0.5 </dev/null >stdout 2>stderr &
pid=$!
for _ in $(seq 1 300); do
  grep -q 'not kept' stderr 2>/dev/null && break
  sleep 0.1
done
grep -q '^lmsview_measure: running until Ctrl-C; without --output the response is only summarised, not kept$' stderr ||
  fail "no note at the start that the response is not kept: $(cat stderr)"
kill -TERM "$pid"
wait "$pid" || true
pid=

# Stopped after one whole period: the result is written, status 0, but nothing confirms it:
# the closing line says so, even with --quiet, and the JSON says it has not settled.
in_room -- --rate 8000 --length 0.5 --seconds 1 --output one.wav --json --quiet
[ "$status" -eq 0 ] && [ -s one.wav ] || fail "one period: status $status: $err"
[ "$(json_field settled)" = false ] || fail "one period: settled in '$out'"
[ "$(grep -v '^virtual room' stderr)" = "lmsview_measure: the response has not settled: fewer than two periods are averaged since the start (settled takes two averaged periods; the first period fills the loop and the second is held until the third confirms it: four periods of --length)" ] ||
  fail "one period: stderr '$err'"

# --list-devices in the room: the room's default device is listed.
in_room -- --list-devices
[ "$status" -eq 0 ] && [[ "$out" == *"default"* ]] || fail "--list-devices: status $status '$out'"

finish
echo "lmsview_measure command line: all cases passed"
