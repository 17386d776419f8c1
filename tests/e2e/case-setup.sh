# shellcheck shell=bash
# Sourced by the end-to-end case scripts (program-cases.sh, server-cases.sh, and those of the
# report and the window services): the time scale and a private working directory, entered.
#
# Sanitizer builds run the programs several times slower (ThreadSanitizer checks every copy of
# the display buffer): the build sets LMSVIEW_TEST_TIME_SCALE, a whole number that stretches
# every wait for the program to get somewhere and every bound on elapsed time. 1 in a normal
# build, where the waits and bounds are exactly as written.
scale=${LMSVIEW_TEST_TIME_SCALE:-1}
[[ "$scale" =~ ^[1-9][0-9]*$ ]] || { echo "LMSVIEW_TEST_TIME_SCALE must be a whole number" >&2; exit 2; }
pause() { sleep "$(awk -v s="$1" -v k="$scale" 'BEGIN { print s * k }')"; }

work=$(mktemp -d)
trap 'cd /; rm -rf "$work" || true' EXIT
cd "$work" || exit 2
