#!/usr/bin/env bash
# End-to-end checks of the window services on a real X server, through window_probe.
#
#   window_cases.sh CASE PROBE CLOSE_REQUEST HEADLESS_WINDOW
#
# CASE picture, held_picture, keys, mouse, close_button, sigterm and display_lost run under
# `headless-window run`;
# no_display runs without any X server.
set -euo pipefail
case_name=$1
probe=$2
close_request=$3
hw=$4
caption=' [lmsview probe]'

# A private working directory, entered (and the time scale, which these waits do not use).
# shellcheck source=tests/e2e/case-setup.sh
. "$(dirname "$0")/../e2e/case-setup.sh"

fail_context() {
  echo "--- probe stdout"
  "$hw" output probe || true
  echo "--- probe stderr"
  "$hw" errors probe || true
}

start_probe() {
  "$hw" start probe -- "$probe" "$work/expected" >/dev/null
  id=$("$hw" wait-window "$caption" 10) || fail "no window"
  "$hw" wait-output probe '^drawn 1$' 5 >/dev/null || fail "picture 1 not drawn"
}

# Waits for the exact line from the probe.
expect_line() {
  "$hw" wait-output probe "^$1\$" 5 >/dev/null || fail "expected the line '$1'"
}

# Waits for the line $2 somewhere after the last line $1.
expect_line_after() {
  local i
  for ((i = 0; i < 100; i++)); do
    "$hw" output probe | awk -v a="$1" -v b="$2" \
      '$0 == a { after = 0; seen = 1 } seen && $0 == b { after = 1 } END { exit !after }' &&
      return 0
    sleep 0.05
  done
  fail "expected the line '$2' after '$1'"
}

# The copy to the screen runs every 10 ms; a screenshot may come just before it.
screenshot_equals() {
  local expected=$1 i diff=""
  for ((i = 0; i < 20; i++)); do
    "$hw" screenshot "$id" "$work/shot.png"
    if diff=$("$hw" same-image "$expected" "$work/shot.png"); then
      return 0
    fi
    sleep 0.05
  done
  fail "screenshot differs from $expected in $diff pixels"
}

end_with_escape() {
  "$hw" key "$id" Escape
  local status
  status=$("$hw" wait-exit probe 5) || fail "probe did not end on Escape"
  [ "$status" = 0 ] || fail "exit status $status after Escape"
  expect_line 'key 27'
}

case "$case_name" in
  picture)
    start_probe
    [ "$("$hw" title "$id")" = "$caption" ] || fail "caption '$("$hw" title "$id")'"
    [ "$("$hw" size "$id")" = "501 401" ] || fail "client area $("$hw" size "$id")"
    expect_line 'size 501 401'
    # The picture uses several colours; an empty or one-colour picture would prove nothing.
    colours=$(identify -format '%k' "$work/expected-1.ppm")
    [ "$colours" -ge 8 ] || fail "expected picture has only $colours colours"
    screenshot_equals "$work/expected-1.ppm"
    # A change drawn later shows too, without any refresh call.
    "$hw" key "$id" d
    "$hw" wait-output probe '^drawn 2$' 5 >/dev/null || fail "picture 2 not drawn"
    screenshot_equals "$work/expected-2.ppm"
    "$hw" same-image "$work/expected-1.ppm" "$work/expected-2.ppm" >/dev/null &&
      fail "pictures 1 and 2 are the same; the second screenshot proves nothing"
    end_with_escape
    ;;

  held_picture)
    # A picture drawn inside win_begin_picture/win_end_picture reaches the screen only when
    # it is finished: until then the screen keeps the previous picture, for many 10 ms copies.
    start_probe
    screenshot_equals "$work/expected-1.ppm"
    "$hw" key "$id" b
    expect_line 'held'
    sleep 0.3
    "$hw" screenshot "$id" "$work/held.png"
    "$hw" same-image "$work/expected-1.ppm" "$work/held.png" >/dev/null ||
      fail "a picture still being drawn reached the screen"
    "$hw" key "$id" e
    expect_line 'released'
    screenshot_equals "$work/expected-2.ppm"
    end_with_escape
    ;;

  keys)
    start_probe
    "$hw" key "$id" ctrl+c
    expect_line 'key 3'
    "$hw" key "$id" a shift+a 7 Return
    expect_line 'key 97'
    expect_line 'key 65'
    expect_line 'key 55'
    expect_line 'key 13'
    "$hw" key "$id" Up Down Left Right F1 Delete
    expect_line 'key 255 72'
    expect_line 'key 255 80'
    expect_line 'key 255 75'
    expect_line 'key 255 77'
    expect_line 'key 255 59'
    expect_line 'key 255 83'
    # Order kept: the lines appear in the order the keys were sent.
    got=$("$hw" output probe | grep '^key' | tr '\n' ,)
    [ "$got" = "key 3,key 97,key 65,key 55,key 13,key 255 72,key 255 80,key 255 75,key 255 77,key 255 59,key 255 83," ] ||
      fail "keys in the wrong order: $got"
    end_with_escape
    ;;

  mouse)
    start_probe
    "$hw" move "$id" 120 45
    expect_line 'mouse 120 45 0 0 1'
    # The program samples the buttons between its sleeps, so a button is held while it looks.
    "$hw" press "$id" 120 45 1
    expect_line 'mouse 120 45 0 1 1'
    "$hw" release 1
    "$hw" press "$id" 300 200 3
    expect_line 'mouse 300 200 0 2 1'
    "$hw" release 3
    "$hw" press "$id" 300 200 2
    expect_line 'mouse 300 200 0 4 1'
    "$hw" release 2
    expect_line 'mouse 300 200 0 0 1'
    "$hw" move-away
    expect_line 'mouse -1 -1 -1 -1 -1'
    "$hw" move "$id" 500 400
    expect_line 'mouse 500 400 0 0 1'
    # Pointer inside, but another window active: nothing to report either.
    "$hw" unfocus
    expect_line_after 'mouse 500 400 0 0 1' 'mouse -1 -1 -1 -1 -1'
    "$hw" focus "$id"
    expect_line_after 'mouse -1 -1 -1 -1 -1' 'mouse 500 400 0 0 1'
    # Wheel steps are counted between two polls: away from the user positive.
    "$hw" click "$id" 500 400 4
    expect_line 'mouse 500 400 1 0 1'
    "$hw" click "$id" 500 400 5
    expect_line 'mouse 500 400 -1 0 1'
    end_with_escape
    ;;

  close_button)
    start_probe
    # What a window manager sends when its close button is pressed.
    "$close_request" "$id" || fail "could not send the close request"
    expect_line 'key 255 107'
    # The window stays: it is still there and still takes keys.
    sleep 0.3
    "$hw" output probe | grep -q '^key 27$' && fail "probe saw ESC"
    [ "$("$hw" size "$id")" = "501 401" ] || fail "window gone after the close request"
    "$close_request" "$id" || fail "could not send the second close request"
    "$hw" key "$id" x
    expect_line 'key 120'
    [ "$("$hw" output probe | grep -c '^key 255 107$')" = 2 ] || fail "one key per request"
    end_with_escape
    ;;

  sigterm)
    # SIGTERM stays the program's: SDL must not turn it into an event nobody acts on.
    start_probe
    status=$("$hw" stop probe 5)
    [ "$status" = 143 ] || fail "exit status $status after SIGTERM, expected 143"
    ;;

  display_lost)
    # The X server goes away under a running program: Xlib ends the process with status 1
    # from the window thread, which must not trip over its own exit handling.
    start_probe
    kill -TERM "$HEADLESS_WINDOW_XVFB_PID"
    status=$("$hw" wait-exit probe 5) || fail "probe still running without its display"
    [ "$status" = 1 ] || fail "exit status $status after the display went away, expected 1"
    "$hw" errors probe | grep -q 'X connection to .* broken' || fail "no word from Xlib"
    ;;

  no_display)
    # Without a display SDL would quietly draw into memory; the program must refuse instead.
    check() {
      local what=$1 want=$2
      shift 2
      local status=0
      # Should it run invisibly instead, it would wait for keys forever.
      timeout 10 env -u DISPLAY -u WAYLAND_DISPLAY "$@" "$probe" "$work/expected" >"$work/out" \
        2>"$work/err" || status=$?
      [ "$status" = 1 ] || { cat "$work/out" "$work/err" >&2; echo "FAIL: $what: status $status" >&2; exit 1; }
      grep -qxF "$want" "$work/err" || {
        echo "FAIL: $what: stderr was:" >&2
        cat "$work/err" >&2
        exit 1
      }
      [ ! -s "$work/out" ] || { echo "FAIL: $what: printed $(cat "$work/out")" >&2; exit 1; }
    }
    check "no DISPLAY" \
      'no display available (SDL video driver "offscreen"); run it in a desktop session or set DISPLAY'
    check "dummy driver" \
      'no display available (SDL video driver "dummy"); run it in a desktop session or set DISPLAY' \
      SDL_VIDEODRIVER=dummy
    check "x11 driver forced" \
      'no display available (x11 not available); run it in a desktop session or set DISPLAY' \
      SDL_VIDEODRIVER=x11
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name"
