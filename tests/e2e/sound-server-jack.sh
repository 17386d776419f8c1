#!/usr/bin/env bash
# tools/sound-server's room on JACK, with a convolver that registers its ports late: the tool
# must wait until jconvolver's ports exist before it wires them into the loop, and stop
# jconvolver so that jackd logs no failed deactivation.
#
#   sound-server-jack.sh        with LMSVIEW_SOURCE set; needs jackd, jack_lsp and jconvolver
#
# The late convolver is the real jconvolver, started 2 s after the tool asks for it (a client
# on a loaded machine, or one that reads a long impulse response first). `jack_lsp PORT` exits
# 0 whether PORT exists or not: a wait built on it returns at once, and the wiring then fails
# on the missing port.
set -euo pipefail
src=${LMSVIEW_SOURCE:?}

# shellcheck source=tests/e2e/case-setup.sh
. "$src/tests/e2e/case-setup.sh"

fail_case="sound-server, late JACK ports"
fail_context() { server_logs; }

real=$(command -v jconvolver) || fail "no jconvolver"
mkdir late-bin
printf '#!/bin/sh\nsleep 2\nexec %s "$@"\n' "$real" >late-bin/jconvolver
chmod +x late-bin/jconvolver

# The command lists JACK's connections as the tool left them before starting it.
set +e
PATH=$work/late-bin:$PATH timeout -k 5 $((60 * scale)) "$src/tools/sound-server" jack \
  --logs "$work/logs" --ready-timeout $((15 * scale)) --ir "$src/tools/rooms/pure-delay" \
  -- jack_lsp -c >connections.txt 2>tool.err
status=$?
set -e
cat tool.err >&2
[ "$status" -eq 0 ] || fail "sound-server exit status $status"

# The room's output feeds the loopback: it was wired once its ports existed.
awk '/^[^ \t]/ { port = $0; next } { sub(/^[ \t]+/, "") }
     port == "lmsview-room:out" && $0 == "loopback:playback_1" { found = 1 }
     END { exit !found }' connections.txt ||
  fail "lmsview-room:out is not connected to loopback:playback_1: $(tr '\n' ' ' <connections.txt)"

# jconvolver ended by SIGINT deactivates itself; by SIGTERM it leaves jackd waiting on it.
[ -f logs/jackd.log ] || fail "no jackd log"
if grep -q 'ClientDeactivate wait error' logs/jackd.log; then
  fail "jackd could not deactivate jconvolver when it was stopped"
fi
grep -q '^jconvolver ' logs/pids || fail "jconvolver was not started"
echo "ok: the room's ports were waited for ($(grep -c . connections.txt) lines of connections)," \
  "jconvolver stopped cleanly"
