#!/usr/bin/env bash
# tools/sound-server's rooms: a response is played at the rate its "# rate" line gives (8000 Hz
# without one), and only on a server that runs at that rate. A convolver handed a response at
# another rate would play it stretched (PipeWire's resamples it, jconvolver takes its samples as
# they are) and every measurement through it would be silently wrong, so the tool refuses such a
# room, and a malformed rate line, with status 2 and one line naming the file, before any server
# starts. A WAV room is converted for the convolver as the virtual room reads it (integers count
# full scale as 1.0); other sound files, and JACK periods the tool cannot give, are refused alike.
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
# WAV rooms: 16-bit integers at 48 kHz (0.5, -0.25, 0.125), float at 8000 Hz, a stereo one; and a
# FLAC header, which is neither text nor WAV.
python3 - <<'EOF'
import struct
def wav(name, rate, tag, bits, payload, channels=1):
    fmt = struct.pack('<HHIIHH', tag, channels, rate, rate * bits // 8 * channels,
                      bits // 8 * channels, bits)
    with open(name, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 4 + 8 + len(fmt) + 8 + len(payload)) + b'WAVE' +
                b'fmt ' + struct.pack('<I', len(fmt)) + fmt +
                b'data' + struct.pack('<I', len(payload)) + payload)
wav('i16.wav', 48000, 1, 16, struct.pack('<3h', 16384, -8192, 4096))
wav('f32-8k.wav', 8000, 3, 32, struct.pack('<2f', 0.5, 0.25))
wav('stereo.wav', 48000, 1, 16, struct.pack('<4h', 1, 2, 3, 4), channels=2)
open('room.flac', 'wb').write(b'fLaC\x00\x00\x00\x22\xff\xfe\x80\x00')
EOF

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
jack|48000|f32-8k.wav|f32-8k.wav is a room at 8000 Hz, the server runs at 48000 Hz
pipewire|48000|stereo.wav|stereo.wav: a WAV room has one channel, this one 2
jack|48000|room.flac|room.flac: neither a text room nor a WAV file
CASES

# JACK's period: refused before any server starts where the tool cannot give it.
while IFS='|' read -r server args words; do
  rm -rf logs
  status=0
  # shellcheck disable=SC2086  # the arguments are words
  timeout -k 5 60 "$src/tools/sound-server" "$server" $args --logs logs -- true </dev/null \
    >/dev/null 2>err || status=$?
  if [ "$status" -ne 2 ] || ! grep -qF -- "$words" err; then
    fail "$server $args: status $status: $(cat err)"
  fi
  [ ! -s logs/pids ] || fail "$server $args: servers were started: $(cat logs/pids)"
done <<'CASES'
jack|--period 100|--period must be a power of two in 16..4096, not '100'
jack|--period 8192|--period must be a power of two in 16..4096, not '8192'
jack|--period 32 --ir r8.txt|the room's convolver needs a period of at least 64
pipewire|--period 128|--period is JACK's
CASES

# The WAV room at JACK's period of 256: the server runs at that period, and the convolver gets
# the WAV's samples as full-scale floats.
rm -rf logs
out=$(timeout -k 5 60 "$src/tools/sound-server" jack --rate 48000 --period 256 --ir i16.wav \
  --logs logs -- jack_bufsize </dev/null 2>err) || fail "JACK with a WAV room: $(cat err)"
[ "$out" = 256 ] || fail "JACK's period is '$out', expected 256"
taps=$(python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(); print(*struct.unpack("<3f", d[-12:]))' logs/room.wav) ||
  fail "no room.wav in the logs"
[ "$taps" = "0.5 -0.25 0.125" ] || fail "the convolver's room holds $taps, expected 0.5 -0.25 0.125"

finish
echo "sound-server rooms: every case passed"
