#!/usr/bin/env bash
# lmsview_measure with no audio device at all: status 1, one message with the hint to the
# virtual room, an earlier result untouched. The machine's own sound cards are hidden in a
# private mount namespace (an empty /dev/snd; unshare -rm needs no privilege where user
# namespaces are allowed) and ALSA reads its own configuration without the machine's hooks, so
# the case is the same on a machine with a sound card. Where neither is possible the case is
# skipped, and CTest reports the skip (status 77).
#
#   no-device.sh BIN_DIR
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
bin=$(realpath -- "$1")
cd "$work"
alsa_conf=/usr/share/alsa/alsa.conf
[ -r "$alsa_conf" ] || { echo "skipped: no $alsa_conf"; exit 77; }
awk '!skip && /^@hooks \[/ { skip = 1; next } skip == 1 { if (/^\]/) skip = 2; next } { print }' \
  "$alsa_conf" >no-card.conf
run=()
if [ -e /dev/snd ]; then
  unshare -rm true 2>/dev/null || { echo "skipped: a sound card here and no user namespace to hide it"; exit 77; }
  run=(unshare -rm sh -c 'mount -t tmpfs none /dev/snd && exec "$@"' sh)
fi
previous=$'an earlier result\r\n'
printf '%s' "$previous" >keep.wav
status=0
ALSA_CONFIG_PATH=$work/no-card.conf JACK_NO_START_SERVER=1 "${run[@]}" "$bin/lmsview_measure" \
  --output keep.wav </dev/null >stdout 2>stderr || status=$?
[ "$status" -eq 1 ] || fail "status $status: $(cat stderr)"
[ "$(cat stderr)" = "lmsview_measure: no audio device: no default input or output
to try it without sound hardware: tools/virtual-room (README)" ] || fail "stderr '$(cat stderr)'"
[ "$(cat keep.wav)" = "$(printf '%s' "$previous")" ] || fail "keep.wav changed"
echo "no audio device: said with the hint, status 1"
