# shellcheck shell=bash
# Sourced by the end-to-end case scripts (program-cases.sh, server-cases.sh, and those of the
# report and the window services): the scripts' common preamble (../script-common.sh: strict
# mode, fail(), a private working directory), that directory entered, the time scale, and what
# the program said and showed.
#
# Sanitizer builds run the programs several times slower (ThreadSanitizer checks every copy of
# the display buffer): the build sets LMSVIEW_TEST_TIME_SCALE, a whole number that stretches
# every wait for the program to get somewhere and every bound on elapsed time. 1 in a normal
# build, where the waits and bounds are exactly as written.
# shellcheck source=tests/script-common.sh
. "${BASH_SOURCE[0]%/*}/../script-common.sh"

scale=${LMSVIEW_TEST_TIME_SCALE:-1}
[[ "$scale" =~ ^[1-9][0-9]*$ ]] || { echo "LMSVIEW_TEST_TIME_SCALE must be a whole number" >&2; exit 2; }
pause() { sleep "$(awk -v s="$1" -v k="$scale" 'BEGIN { print s * k }')"; }

cd "$work" || exit 2

# The last lines of every sound server's log (tools/sound-server keeps them in logs/).
server_logs() {
  local log
  for log in "$work"/logs/*.log; do
    [ -e "$log" ] || continue
    echo "--- $(basename "$log") (last lines)"
    tail -n 15 "$log"
  done
}

# The program's last line on stderr starting with PREFIX, without the program's name (the cases
# run it as "app" under tools/headless-window, whose `hw` function they define).
said() { hw errors app | sed -n "s/^[^:]*: \($1.*\)\$/\1/p" | tail -n 1; }

# The message lines the program's window shows, as the program said them on stderr when they
# appeared: ERROR (what PortAudio reported, "" for none); else that the callbacks stopped
# coming; then the path's change, the flagged callbacks, why the path watch could not arm
# (three window lines) and a clock difference (two), each as last said.
#   window_message ERROR
window_message() {
  local lines=() line prefixes=('path changed' 'audio flags' 'no stable response' 'clock difference')
  if [ -n "$1" ]; then lines=("$1"); else prefixes=('no audio since' "${prefixes[@]}"); fi
  for prefix in "${prefixes[@]}"; do
    line=$(said "$prefix")
    [ -z "$line" ] || lines+=("$line")
  done
  line=$(printf '%s\n' "${lines[@]}")
  line=${line/ the microphone may not hear / the microphone may not$'\n'hear }
  line=${line/ ppm fast of the / ppm fast$'\n'of the }
  line=${line/ ppm slow of the / ppm slow$'\n'of the }
  echo "${line/ 0.5 s, or / 0.5 s,$'\n'or }"
}
