#!/usr/bin/env bash
# tools/sound-server's rooms: a response is played at the rate its "# rate" line gives (8000 Hz
# without one), and only on a server that runs at that rate. A convolver handed a response at
# another rate would play it stretched (PipeWire's resamples it, jconvolver takes its samples as
# they are) and every measurement through it would be silently wrong, so the tool refuses such a
# room, and a malformed rate line, with status 2 and one line naming the file, before any server
# starts.
#
#   sound-server-rooms.sh        with LMSVIEW_SOURCE set
src=${LMSVIEW_SOURCE:?}
# shellcheck source=tests/script-common.sh
. "$src/tests/script-common.sh"
fail_mode=count
fail_case="sound-server rooms"
cd "$work"

printf '# rate 48000\n0.5\n0.25\n' >r48.txt
printf '0.5\n0.25\n' >r8.txt
printf '# rate: 8000 Hz\n0.5\n' >r8-named.txt
printf '# rate 4800O\n0.5\n' >typo.txt
printf '# rate 48000\n# rate 8000\n0.5\n' >twice.txt
printf '0.5\n# rate 8000\n0.25\n' >late.txt
printf '# only a comment\n' >empty.txt

# server | --rate | room | the message's words ("" for a room the tool accepts)
while IFS='|' read -r server rate room words; do
  rm -rf logs
  status=0
  timeout -k 5 60 "$src/tools/sound-server" "$server" --rate "$rate" --ir "$room" --logs logs -- \
    true </dev/null >/dev/null 2>err || status=$?
  name="$server at $rate Hz, $room"
  if [ -z "$words" ]; then
    [ "$status" -eq 0 ] || fail "$name: status $status: $(cat err)"
    continue
  fi
  [ "$status" -eq 2 ] || fail "$name: status $status, expected 2"
  grep -qF "$words" err || fail "$name: no '$words' in: $(cat err)"
  [ ! -s logs/pids ] || fail "$name: servers were started: $(cat logs/pids)"
done <<'CASES'
pipewire|8000|r48.txt|r48.txt is a room at 48000 Hz, the server runs at 8000 Hz
jack|8000|r48.txt|r48.txt is a room at 48000 Hz, the server runs at 8000 Hz
jack|48000|r8.txt|r8.txt is a room at 8000 Hz, the server runs at 48000 Hz
pipewire|48000|r8-named.txt|r8-named.txt is a room at 8000 Hz, the server runs at 48000 Hz
pipewire|48000|typo.txt|typo.txt line 1: a rate line is '# rate HZ', once, before the taps
pipewire|48000|twice.txt|twice.txt line 2: a rate line is '# rate HZ', once, before the taps
pipewire|8000|late.txt|late.txt line 2: a rate line is '# rate HZ', once, before the taps
pipewire|8000|empty.txt|empty.txt holds no coefficient
jack|48000|r48.txt|
CASES

finish
echo "sound-server rooms: every case passed"
