#!/usr/bin/env bash
# The README's sweep session end to end (docs/make-sweep-example.sh): a real sweep through the
# virtual room's distorting loudspeaker, its distortion table written by lmsview_measure, then
# lmsview_report's picture. What the fast tests cannot show: the table a real measurement
# writes (its band edges, empty cells and noise floors) passes the report's strict reader, and
# the report finds it beside the WAV: the picture carries the panel (its height), and the
# panel's second harmonic is read at a2 A / 2 = -37.25 dB, the sweep's amplitude A = 0.1414.
#
#   sweep-panel-e2e.sh SOURCE_DIR BUILD_DIR
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
src=$(realpath -- "$1")
LMSVIEW_BUILD=$(realpath -- "$2")
export LMSVIEW_BUILD
fail_case="sweep session and its picture"
table=$("$src/docs/make-sweep-example.sh" "$work/p.png" 2>"$work/stderr") || {
  cat "$work/stderr" >&2
  fail "the session failed"
}
# The PNG header's height (big-endian at byte 20): the four panels and the distortion panel.
height=$(od -An -tu1 -j20 -N4 "$work/p.png" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
[ "$height" = 1614 ] || fail "the picture is $height pixels high, not 1614 (no distortion panel?)"
# The 1 kHz band's second harmonic, as the table printed gives it.
h2=$(awk -F, '$1 == "1000.0" { print $4 }' <<<"$table")
awk -v h="$h2" 'BEGIN { e = h + 37.25; exit !(h != "" && e < 0.5 && e > -0.5) }' ||
  fail "H2 at 1 kHz: '$h2' dB, expected -37.25 within 0.5"
