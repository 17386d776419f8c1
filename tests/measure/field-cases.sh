#!/usr/bin/env bash
# lmsview_measure in the conditions of a first day, end to end through the virtual room, as a
# table: the clean loop is silent and settled; each fault is said, and never settled.
#   clean            the wire: settled, nothing said
#   clipping         gain 20: the -20 dBFS excitation arrives at +6 dBFS, int16 clips
#   over 1.0         the same into a float microphone that does not clip: values over 1.0
#   soft clip        an analog stage that saturates at -3 dBFS, the peaks driven to it
#   second player    another measurement's periodic noise at the same period
#   long loop        a loop 256 samples longer than the 0.5 s model
#   quiet            the loop at 0 dB SNR: the cost said as time
#   stalled          the device's clock stops at 1.5 s of a --seconds 10 run: said, status 1
# Then a fresh excitation per run (the seeds differ) and --seed (the same samples played: the
# first second of the recordings, the runs ending at different points of the buffer).
#
#   field-cases.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$(realpath -- "$1")
src=$(realpath -- "$2")
work=$(mktemp -d)
trap 'cd /; rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" <<<"$out"; }
room() { "$src/tools/virtual-room" --plugin "$bin/../lib/libasound_module_pcm_vroom.so" "$@"; }

# name | room options | lmsview_measure options | status | settled | said on stderr ("" for
# nothing but the status lines)
while IFS='|' read -r name ropts mopts want_status want_settled said; do
  read -r -a ra <<<"$ropts"
  read -r -a ma <<<"$mopts"
  status=0
  room "${ra[@]}" -- "$bin/lmsview_measure" --rate 8000 --length 0.5 --json --output r.wav "${ma[@]}" \
    </dev/null >stdout 2>stderr || status=$?
  out=$(cat stdout)
  said_lines=$(grep '^lmsview_measure: ' stderr || true)
  [ "$status" = "$want_status" ] || fail "$name: status $status: $(cat stderr)"
  [ "$(json_field settled)" = "$want_settled" ] || fail "$name: settled $(json_field settled): $out"
  if [ -z "$said" ]; then
    [ -z "$said_lines" ] || fail "$name: said '$said_lines'"
  else
    [[ "$said_lines" == *"$said"* ]] || fail "$name: did not say '$said': '$said_lines'"
  fi
  [ -s r.wav ] || fail "$name: no response written"
  rm -f r.wav
  echo "$name: status $status, settled $(json_field settled); $(tail -n 1 <<<"$said_lines")"
done <<'CASES'
clean||--seconds 4|0|true|
clipping|--gain 20|--seconds 4|0|false|the input clipped (
over 1.0|--format float --gain 20|--seconds 4|0|false|over full scale, peak 1
soft clip|--soft-clip -3 --gain 2|--seconds 6|0|false|the excitation's phase sets give responses that differ
second player|--second-player 4000 --second-player-db -20|--seconds 6|0|false|or another signal of the same period is in the loop
long loop|--delay 4000|--seconds 4|0|false|the loop is longer than --length: the sound took 532.0 ms
quiet|--gain 0.01 --noise-db -60|--seconds 4|0|false|the microphone hears the loop
stalled|--paced --frames 12032|--seconds 10|1|false|no audio since 1.5 s
CASES

# Clipping is said while it happens: on the status line.
room --gain 20 -- "$bin/lmsview_measure" --rate 8000 --length 0.5 --seconds 2 </dev/null >/dev/null 2>stderr || true
grep -q '^ *2\.0 s .* CLIPPING' stderr || fail "clipping: not on the status line: $(cat stderr)"

# A fresh excitation per run; --seed gives the same one again.
seeds=()
for run in 1 2 3; do
  seed=()
  [ "$run" = 1 ] || seed=(--seed 42)
  room --record "p$run" -- "$bin/lmsview_measure" --rate 8000 --length 0.5 --seconds 1 --json --quiet \
    "${seed[@]}" </dev/null >stdout 2>/dev/null || true
  out=$(cat stdout)
  seeds+=("$(json_field seed)")
done
[ "${seeds[1]}" = 42 ] && [ "${seeds[2]}" = 42 ] || fail "--seed 42: seeds ${seeds[*]}"
cmp -s -n 16000 p2.played.raw p3.played.raw || fail "--seed 42 twice: different excitations"
! cmp -s -n 16000 p1.played.raw p2.played.raw || fail "a run without --seed played seed 42's excitation"
[ "$(room -- "$bin/lmsview_measure" --rate 8000 --length 0.5 --seconds 1 --json --quiet 2>/dev/null |
  sed -n 's/.*"seed":\([0-9]*\).*/\1/p')" != "${seeds[0]}" ] || fail "two runs drew the same seed ${seeds[0]}"

[ "$failures" -eq 0 ] || exit 1
echo "lmsview_measure field cases: all passed"
