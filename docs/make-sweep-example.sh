#!/usr/bin/env bash
# The README's sweep session and its picture: a loudspeaker of the virtual room that distorts
# (y = x + 0.2 x^2 + 2 x^3) in front of a small room (tools/room/make-room: a direct sound,
# reflections and a 0.3 s diffuse tail at 48 kHz), noise 80 dB under full scale; one exponential
# sweep measured by lmsview_measure; then lmsview_report's picture, whose distortion panel comes
# from speaker.distortion.csv beside speaker.wav. Prints the head of the distortion table.
#
#   docs/make-sweep-example.sh [OUT.png]      (default: docs/sweep-distortion.png)
#
# The build tree is $LMSVIEW_BUILD, else build/ beside this directory.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -- "${LMSVIEW_BUILD:-$src/build}")
out=$(realpath -- "${1:-$src/docs/sweep-distortion.png}")
work=$(mktemp -d "${TMPDIR:-/tmp}/lmsview-sweep-example.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cd "$work"
"$src/tools/room/make-room" 48000 0.3 >room.txt
"$src/tools/virtual-room" --plugin "$build/lib/libasound_module_pcm_vroom.so" --ir room.txt \
  --speaker-a2 0.2 --speaker-a3 2 --noise-db -80 -- \
  "$build/bin/lmsview_measure" --signal sweep --output speaker.wav </dev/null
grep -v '^#' speaker.distortion.csv | cut -d, -f1-4,6,7,9
"$build/bin/lmsview_report" speaker.wav --png "$out" >/dev/null
