#!/usr/bin/env bash
# End-to-end cases of one measurement program: the real binary, in a real window on a private
# X server, on the virtual room (a closed-loop ALSA device with a known impulse response).
#
#   program-cases.sh CASE PROGRAM        run under: tools/headless-window run -- ...
#
# Needs LMSVIEW_SOURCE (the source tree) and LMSVIEW_BUILD (the build tree) in the environment.
set -euo pipefail

case_name=$1
program=$2
src=${LMSVIEW_SOURCE:?}
build=${LMSVIEW_BUILD:?}
hw() { "$src/tools/headless-window" "$@"; }
room() { "$src/tools/virtual-room" "$@"; }
caption=' [lmsview 8000Hz]'
rooms=$src/tools/rooms
render=$build/tests/lmsview_render

# shellcheck source=tests/e2e/case-setup.sh
. "$src/tests/e2e/case-setup.sh"

fail_case="$case_name, $(basename "$program")"
fail_context() {
  echo "--- program stderr:"
  hw errors app 2>/dev/null || true
}

# taps, coefficients, peak_of (the peak rule) and misalignment_db.
# shellcheck source=tools/result-figures.sh
. "$src/tools/result-figures.sh"

# The peak of out.txt, which must lie at the loop delay plus the room's strongest tap.
# Sets $peak and $expected.
#   peak_at_room_tap DELAY ROOM
peak_at_room_tap() {
  expected=$(($1 + $(taps "$2" | peak_of)))
  peak=$(coefficients <out.txt | peak_of)
  [ "$peak" -eq "$expected" ] ||
    fail "peak at $peak, expected $expected (loop delay $1 + the room's strongest tap)"
}

# The loop delay the room reports on the program's stderr when the stream starts.
loop_delay() {
  local line=""
  for _ in $(seq $((400 * scale))); do
    line=$(grep -m1 'loop delay' "$HEADLESS_WINDOW_DIR/app.err" || true)
    [ -n "$line" ] && break
    sleep 0.05
  done
  sed -E 's/.*loop delay ([0-9]+) frames.*/\1/' <<<"$line"
}

# Difference in dB between two result files, relative to the second (−inf when equal).
difference_db() {
  awk 'NR == FNR { a[FNR] = $2 + 0; next }
       { b = $2 + 0; d = a[FNR] - b; err += d * d; ref += b * b }
       END { if (err == 0) print "-inf"; else printf "%.1f\n", 10 * log(err / ref) / log(10) }' "$1" "$2"
}

# Two runs that took the same frames hold the same model, but the result is written from the
# display copy, which the callbacks leave alone while the main thread draws: the frames of the
# last display pass may be missing from one of them (a few at 8000 frames/s; hundreds when a
# sanitizer slows the pass and the room runs free, -43 dB seen under ThreadSanitizer). A model
# lost, reset or taken from another room differs by 0 dB or more.
same_measurement() {
  local d
  d=$(difference_db "$1" "$2")
  echo "difference between the runs: $d dB"
  [ "$d" = "-inf" ] || awk -v d="$d" 'BEGIN { exit !(d < -30) }'
}

# The out.txt just written holds what a run of the small room halted after $1 frames holds.
matches_halted_run() {
  mv out.txt measured.txt
  rm -f "$work/done"
  start_on_room --ir "$rooms/small-room" --noise-db -40 --frames "$1" --done "$work/done"
  wait_for_done
  end_with Escape
  same_measurement measured.txt out.txt || fail "out.txt differs from a run halted at frame $1"
}

check_result_file() {
  [ -f out.txt ] || fail "no out.txt"
  [ "$(wc -l <out.txt)" -eq 4000 ] || fail "out.txt has $(wc -l <out.txt) lines"
  [ "$(grep -c $'\r$' out.txt)" -eq 4000 ] || fail "out.txt lines do not all end in CR LF"
  if grep -qiE 'nan|inf' out.txt; then fail "non-finite coefficient in out.txt"; fi
}

start_on_room() {
  # The window of an earlier program of this case lasts until the X server has taken in that
  # program's exit: the lookup below must not find it in place of the new one.
  if [ -n "${id:-}" ]; then
    for _ in $(seq $((100 * scale))); do
      xwininfo -id "$id" >/dev/null 2>&1 || break
      sleep 0.05
    done
    ! xwininfo -id "$id" >/dev/null 2>&1 || fail "the earlier program's window is still there"
  fi
  rm -f "$work/room.captured.raw"
  hw start app -- "$src/tools/virtual-room" --record "$work/room" "$@" -- "$program"
  id=$(hw wait-window "$caption" $((20 * scale))) || fail "no window with caption '$caption'"
}

# Frames the program has taken from the room so far (the room records what it gives).
frames_taken() {
  local size
  size=$(stat -c %s "$work/room.captured.raw" 2>/dev/null || echo 0)
  echo $((size / 2))
}

# Runs CHECK (a command) every 0.1 s until it succeeds, as long as the program keeps taking
# frames: fails with WHAT when the frames have not moved for 10 s (stretched by the time
# scale). A busy machine slows the room and the program down; it does not stop them.
#   wait_while_advancing WHAT CHECK...
wait_while_advancing() {
  local what=$1 frames last=-1 still=0
  shift
  until "$@"; do
    frames=$(frames_taken)
    if [ "$frames" -ne "$last" ]; then
      last=$frames
      still=0
    elif [ $((still += 1)) -gt $((100 * scale)) ]; then
      fail "$what: the frames stopped advancing at $frames"
    fi
    sleep 0.1
  done
}

at_least_frames() { [ "$(frames_taken)" -ge "$1" ]; }

# Waits until the program has taken FRAMES frames.
wait_frames() { wait_while_advancing "waiting for $1 frames" at_least_frames "$1"; }

# ESC (or the given key) ends the program with status 0 (or the status given).
end_with() {
  hw key "$id" "$1"
  local status expected=${2:-0}
  status=$(hw wait-exit app $((10 * scale))) || fail "still running after $1"
  [ "$status" -eq "$expected" ] || fail "exit status $status after $1, expected $expected"
}

# Runs the program on the room (ROOM-ARGS) until the room has given it FRAMES frames and
# halted, then checks what a user would see and keep: the window shows exactly the display pass
# of the out.txt written on ESC with the line that the audio stopped (so no value the file does
# not hold reached the screen), and every coefficient is finite. Sets $delay.
#   run_frozen FRAMES ROOM-ARGS...
run_frozen() {
  run_to_limit "$@"
  "$render" out.txt expected.ppm 1.0 "$(window_message "")" || fail "cannot render out.txt"
  hw same-image window.png expected.ppm ||
    fail "the window differs from the pass of out.txt with '$(window_message "")'"
  clean_run
}

# "no audio since 50.0 s" for a room halted after FRAMES frames.
no_audio_line() { echo "no audio since $(no_audio_seconds "$1") s"; }
no_audio_seconds() { awk -v f="$1" 'BEGIN { printf "%.1f", f / 8000 }'; }

# Runs the program on the room until the room has given it FRAMES frames and halted, waits for
# the window to say that the audio stopped, takes a screenshot (window.png), ends it with ESC
# (or what $ending names: a key, or SIGTERM) with status 0 and the closing word that the audio
# had stopped, and checks out.txt. Sets $delay.
#   run_to_limit FRAMES ROOM-ARGS...
# The program counts the frames its callbacks took. They are the room's FRAMES exactly, unless
# the device reported an xrun: its recovery discards what the capture buffer held at that
# moment, up to $dropped_max frames (how much depends on how far the program lagged then).
# Sets $stopped_seconds, the audio the program says it had when the callbacks stopped.
ending=Escape
dropped_max=0
run_to_limit() {
  local frames=$1 stopped_at
  shift
  start_on_room "$@" --frames "$frames" --done "$work/done"
  delay=$(loop_delay)
  [ -n "$delay" ] || fail "the room did not report its loop delay"
  wait_for_done
  stopped_at=$(said 'no audio since')
  stopped_seconds=${stopped_at#no audio since }
  stopped_seconds=${stopped_seconds% s}
  awk -v s="$stopped_seconds" -v lo="$(no_audio_seconds $((frames - dropped_max)))" \
    -v hi="$(no_audio_seconds "$frames")" 'BEGIN { exit !(s ~ /^[0-9]+\.[0-9]$/ && s >= lo && s <= hi) }' ||
    fail "said '$stopped_at', expected '$(no_audio_line "$frames")'" \
      "$([ "$dropped_max" -eq 0 ] || echo "or down to $dropped_max frames less")"
  hw screenshot "$id" window.png
  if [ "$ending" = SIGTERM ]; then
    local status
    status=$(hw stop app $((10 * scale))) || fail "still running after SIGTERM"
    [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
  else
    end_with "$ending"
  fi
  hw errors app | grep -qF "the audio stopped at $stopped_seconds s of audio and had not resumed" ||
    fail "no word at the end that the audio had stopped"
  check_result_file
}

# Nothing on stderr about a changed path, flagged callbacks, a model that never settled or a
# clock difference: the run was clean.
clean_run() {
  if hw errors app | grep -E 'path changed|audio flags|flagged by the audio device|no stable response|never settled|clock difference|clock ran'; then
    fail "a clean run reported a slip"
  fi
}

# A path that changes at a converged moment, in real time: the window says when and, once the
# model has settled, the peak before and after; stderr sums it up at the end; the window shows
# exactly the pass of out.txt with that line. Sets $delay (the loop delay at the start).
#   slipped_run EXPECTED_AFTER ROOM-ARGS...   (EXPECTED_AFTER: the peak after, relative to
#                                             the loop delay at the start)
fault_at=64321                # 8.04 s
fault_end=120320              # 15.04 s, a multiple of the period
# The paced room in real time, with 128 ms of buffer (more than the 100 ms the programs ask of a
# real device): on a busy machine the default 32 ms let the audio thread fall behind, and the
# overruns that followed were real slips of the path.
paced=(--paced --buffer 1024)
slipped_run() {
  local after=$1 line summary before total
  shift
  total=$(awk -v f="$fault_end" 'BEGIN { printf "%.1f", f / 8000 }')
  run_to_limit "$fault_end" "${paced[@]}" --ir "$rooms/small-room" --noise-db -40 "$@"
  before=$((delay + $(taps "$rooms/small-room" | peak_of)))
  after=$((delay + after))
  line=$(said 'path changed')
  echo "window: '$line'"
  [[ "$line" =~ ^path\ changed\ at\ (7\.9|8\.0|8\.1)\ s:\ peak\ $before\ -\>\ $after$ ]] ||
    fail "window line '$line', expected the change at 8.0 s and peak $before -> $after"
  summary=$(hw errors app | grep 'the audio path changed' || true)
  echo "stderr: $summary"
  [[ "$summary" =~ the\ audio\ path\ changed\ once\ during\ the\ measurement,\ at\ (7\.9|8\.0|8\.1)\ s\ of\ ${total//./\\.}\ s\ of\ audio\ \(peak\ $before\ -\>\ $after\) ]] ||
    fail "no closing summary of the change"
  "$render" out.txt expected.ppm 1.0 "$(window_message "")" || fail "cannot render out.txt"
  hw same-image window.png expected.ppm ||
    fail "the window differs from the pass of out.txt with '$(window_message "")'"
  [ "$(coefficients <out.txt | peak_of)" -eq "$after" ] || fail "out.txt peaks at $(coefficients <out.txt | peak_of)"
}

# A microphone on a clock PPM parts per million fast of the loudspeaker's (the room's --drift),
# 16 s of audio in real time: the window and stderr say the clock difference from 14 s on,
# within 1.5 ppm or 5 %, with the loop's frames a second of the figure said
# (8000 x ppm 1e-6 / (1 - ppm 1e-6)); no "no stable response" or "never settled"; the
# window shows exactly the pass of out.txt with that line. At 0 ppm nothing at all is said.
# With SLIP_ARGS, the loop delay steps too (a jump while drifting).
#   drifting_run PPM FRAMES [ROOM-ARGS...]
drifting_run() {
  local ppm=$1 frames=$2 line n way moves speed summary
  shift 2
  run_to_limit "$frames" "${paced[@]}" --ir "$rooms/small-room" --noise-db -40 --drift "$ppm" "$@"
  line=$(said 'clock difference')
  echo "window: '$line'"
  if [ "$ppm" = 0 ]; then
    [ -z "$line" ] || fail "said '$line' at 0 ppm"
    clean_run
    return
  fi
  [[ "$line" =~ ^clock\ difference:\ the\ microphone\ runs\ ([0-9]+)\ ppm\ (fast|slow)\ of\ the\ loudspeaker\;\ the\ loop\ (grows|shrinks)\ ([0-9]+\.[0-9][0-9])\ frames/s$ ]] ||
    fail "window line '$line'"
  n=${BASH_REMATCH[1]} way=${BASH_REMATCH[2]} moves=${BASH_REMATCH[3]} speed=${BASH_REMATCH[4]}
  [ "$way $moves" = "$(awk -v p="$ppm" 'BEGIN { print (p > 0 ? "fast grows" : "slow shrinks") }')" ] ||
    fail "'$way', '$moves' for $ppm ppm"
  awk -v n="$n" -v p="$ppm" 'BEGIN { p = p < 0 ? -p : p; d = n - p; d = d < 0 ? -d : d
                                     exit !(d <= 1.5 || d <= 0.05 * p) }' ||
    fail "$n ppm said, the room runs $ppm"
  [ "$speed" = "$(awk -v n="$n" -v s="$([ "$way" = fast ] && echo -1 || echo 1)" \
                    'BEGIN { printf "%.2f", n * 1e-6 / (1 + s * n * 1e-6) * 8000 }')" ] ||
    fail "$speed frames/s for $n ppm $way"
  summary=$(hw errors app | grep "the microphone's clock ran $n ppm $way of the loudspeaker's" || true)
  echo "stderr: $summary"
  [ -n "$summary" ] || fail "no closing word of the clock difference"
  if hw errors app | grep -E 'no stable response|never settled'; then
    fail "a drifting loop was taken for a broken one"
  fi
  "$render" out.txt expected.ppm 1.0 "$(window_message "")" || fail "cannot render out.txt"
  hw same-image window.png expected.ppm ||
    fail "the window differs from the pass of out.txt with '$(window_message "")'"
}

# Waits, as long as the frames advance, for the room to reach its frame limit, then for the
# program to say on stderr (after it drew the window's pass saying it) a line matching REGEX,
# by default that the audio stopped; then a little longer, for the window to show that pass.
wait_for_done() {
  local regex=${1:-': no audio since '}
  wait_while_advancing "the room did not reach its frame limit" test -e "$work/done"
  wait_while_advancing "no line matching '$regex'" grep -qE "$regex" "$HEADLESS_WINDOW_DIR/app.err"
  pause 0.3
}

# Largest coefficient magnitude in out.txt.
largest() { coefficients <out.txt | awk '{ v = $1 < 0 ? -$1 : $1; if (v > m) m = v } END { print m + 0 }'; }

# Height in pixels of the green bar in a screenshot's column (for the peak's column).
bar_height() {
  convert "$1" -crop "1x401+$2+0" -depth 8 txt:- |
    grep -c '#55FF55'
}

case "$case_name" in
  measure)
    # The real measurement: the peak sits at the loop delay plus the room's strongest tap,
    # and the coefficients match the room's response.
    start_on_room --ir "$rooms/small-room" --noise-db -40
    [ "$(hw size "$id")" = "501 401" ] || fail "client area $(hw size "$id")"
    delay=$(loop_delay)
    [ -n "$delay" ] || fail "the room did not report its loop delay"
    wait_frames 400000
    # Kept in the build tree, for a person to look at the converged plot.
    mkdir -p "$build/tests/screenshots"
    shot="$build/tests/screenshots/$(basename "$program")-small-room.png"
    hw screenshot "$id" "$shot"
    end_with Escape
    check_result_file
    peak_at_room_tap "$delay" "$rooms/small-room"
    m=$(misalignment_db "$delay" "$rooms/small-room" <out.txt)
    echo "loop delay $delay, peak $peak, misalignment $m dB, screenshot $shot"
    awk -v m="$m" 'BEGIN { exit !(m < -20) }' || fail "misalignment $m dB"
    # PortAudio's probing of JACK and ALSA devices says nothing on the user's terminal.
    if hw errors app | grep -qiE 'jack|ALSA lib'; then fail "library noise reached stderr"; fi
    clean_run
    ;;

  inverted)
    # A polarity-inverted path shows as a negative peak at the same place.
    start_on_room --ir "$rooms/inverted"
    delay=$(loop_delay)
    wait_frames 200000
    end_with ctrl+c
    check_result_file
    peak_at_room_tap "$delay" "$rooms/inverted"
    value=$(coefficients <out.txt | sed -n "$((peak + 1))p")
    awk -v v="$value" 'BEGIN { exit !(v < 0) }' || fail "peak value $value is not negative"
    ;;

  frozen)
    # Once the room's clock has stopped, the window shows exactly the display pass of the
    # coefficients the program then writes.
    # The window also says that the audio stopped, a second after the last callback; a session
    # ending then still saves the measurement, and says the audio had stopped.
    ending=SIGTERM
    run_frozen 399936 --ir "$rooms/small-room"
    peak_at_room_tap "$delay" "$rooms/small-room"
    ;;

  mouse)
    # Holding the left button shrinks the plot, the right one enlarges it; both at once or
    # a click outside the window change nothing.
    start_on_room --ir "$rooms/pure-delay"
    delay=$(loop_delay)
    wait_frames 200000
    column=$(( (delay + $(taps "$rooms/pure-delay" | peak_of) + 4) / 8 ))
    hw screenshot "$id" before.png
    hw press "$id" 250 300 1; pause 0.5; hw release 1; pause 0.5
    hw move-away; pause 0.5
    hw screenshot "$id" smaller.png
    hw press "$id" 250 300 3; pause 1.1; hw release 3; pause 0.5
    hw move-away; pause 0.5
    hw screenshot "$id" larger.png
    end_with Escape
    b=$(bar_height before.png "$column")
    s=$(bar_height smaller.png "$column")
    l=$(bar_height larger.png "$column")
    echo "bar heights at column $column: before $b, after left $s, after right $l"
    [ "$s" -lt "$b" ] || fail "left button did not shrink the plot ($b -> $s)"
    [ "$l" -gt "$b" ] || fail "right button did not enlarge the plot ($s -> $l)"
    ;;

  flood)
    # A thousand key presses and a storm of clicks: the queue keeps the newest keys, nothing
    # breaks, the measurement goes on, and ESC sent behind a flood still ends it. Each pass
    # takes one key, so ESC waits behind at most the 14 older keys the queue keeps: 15 passes
    # of 200 ms. An unbounded queue would hold it up for minutes.
    start_on_room --ir "$rooms/pure-delay"
    delay=$(loop_delay)
    keys=()
    for _ in $(seq 250); do keys+=(a Up F1 space); done
    hw key "$id" --delay 0 "${keys[@]}"
    xdotool mousemove --window "$id" 250 300 click --repeat 200 --delay 1 1 \
      click --repeat 200 --delay 1 3
    pause 1
    [ ! -e "$HEADLESS_WINDOW_DIR/app.status" ] || fail "ended by the flood"
    pause 2
    hw key "$id" --delay 0 "${keys[@]:0:100}" Escape
    before=$(date +%s%N)
    status=$(hw wait-exit app $((8 * scale))) || fail "still running after ESC behind a flood"
    elapsed_ms=$(( ($(date +%s%N) - before) / 1000000 ))
    [ "$status" -eq 0 ] || fail "exit status $status"
    echo "ESC behind the flood ended it after $elapsed_ms ms"
    [ "$elapsed_ms" -lt $((5000 * scale)) ] || fail "ESC took $elapsed_ms ms to end it"
    check_result_file
    peak_at_room_tap "$delay" "$rooms/pure-delay"
    ;;

  keys)
    # Other keys and the close button leave it running; Ctrl+C in the window ends it.
    start_on_room --ir "$rooms/pure-delay"
    hw key "$id" a Up F1 Return
    "$build/tests/x11_close_request" "$id" || fail "could not ask the window to close"
    pause 1
    [ ! -e "$HEADLESS_WINDOW_DIR/app.status" ] || fail "ended by an ordinary key"
    end_with ctrl+c
    check_result_file
    ;;

  sigterm)
    # A session ending saves the measurement like ESC.
    start_on_room --ir "$rooms/pure-delay"
    pause 1.5
    status=$(hw stop app $((5 * scale)))
    [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
    check_result_file
    ;;

  unwritable)
    # A full filesystem: the earlier result survives, the failure is reported, status 1.
    # Without a small filesystem of its own the case cannot run: it says so and reports itself
    # skipped (status 77, the test's SKIP_RETURN_CODE), never passed.
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to mount a small tmpfs"; exit 77; }
    mkdir full
    if ! mount -t tmpfs -o size=64k tmpfs full; then echo "skipped: cannot mount a tmpfs here"; exit 77; fi
    trap 'cd /; umount "$work/full" 2>/dev/null || true; rm -rf "$work" || true' EXIT
    printf 'earlier result\r\n' >full/out.txt
    head -c 40000 /dev/zero >full/filler || true
    cd full
    start_on_room --ir "$rooms/pure-delay"
    pause 1
    hw key "$id" Escape
    status=$(hw wait-exit app $((5 * scale))) || fail "still running"
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    [ "$(cat out.txt)" = $'earlier result\r' ] || fail "the earlier out.txt was changed"
    hw errors app | grep -q "out.txt: No space left on device" || fail "no message naming the file and the error"
    ;;

  clipping)
    # A microphone driven into full-scale clipping (the room's gain 20: every sample of the
    # excitation clips): the model stays finite and still finds the direct sound.
    run_frozen 400000 --ir "$rooms/small-room" --noise-db -40 --gain 20
    peak_at_room_tap "$delay" "$rooms/small-room"
    echo "clipping: peak $peak (direct sound at $expected), largest |w| $(largest)"
    ;;

  dc-offset)
    # A constant offset of a quarter of full scale on the microphone. The step has no DC
    # blocking, so the offset acts as a strong disturbance (-12 dBFS against a room output near
    # -24 dBFS) and the tail drowns in it, but the model stays finite and the direct sound
    # still stands out.
    run_frozen 400000 --ir "$rooms/small-room" --noise-db -40 --dc 8192
    peak_at_room_tap "$delay" "$rooms/small-room"
    echo "dc offset: peak $peak (direct sound at $expected)," \
      "misalignment $(misalignment_db "$delay" "$rooms/small-room" <out.txt) dB"
    ;;

  silence)
    # A dead microphone: nothing to learn, and nothing but zeros to show. Once the path watch
    # has judged 10 s of audio without the model ever converging, the window says why it
    # cannot watch (on a room faster than real time the watch judges samples: about 5 s of
    # wall time), and the end of the run says what that means for the result.
    start_on_room --ir "$src/tests/room/silent-ir"
    wait_while_advancing "no word that the model does not converge" \
      grep -q ': no stable response after 10 s: ' "$HEADLESS_WINDOW_DIR/app.err"
    pause 0.3
    hw screenshot "$id" window.png
    end_with Escape
    check_result_file
    [ "$(largest)" = 0 ] || fail "largest coefficient $(largest) from a silent microphone"
    message=$(window_message "")
    echo "window: '$message'"
    [ "$message" = $'no stable response after 10 s: the microphone may not\nhear the loudspeaker, the loop may be longer than 0.5 s,\nor the room is too noisy' ] ||
      fail "window lines '$message'"
    "$render" out.txt expected.ppm 1.0 "$message" || fail "cannot render out.txt"
    hw same-image window.png expected.ppm ||
      fail "the window differs from the pass of out.txt with '$message'"
    hw errors app | grep -q ': the model never settled (' || fail "no closing word of it"
    ;;

  room-change)
    # The microphone is moved after 8 s: from then on the room is another one. The program says
    # so, and 17 s later the model has left the old room and matches the new one.
    fault_end=200000
    slipped_run "$(taps "$rooms/inverted" | peak_of)" --ir2 "$rooms/inverted" --change-at "$fault_at"
    m=$(misalignment_db "$delay" "$rooms/inverted" <out.txt)
    old=$(misalignment_db "$delay" "$rooms/small-room" <out.txt)
    echo "room change: misalignment $m dB against the new room, $old dB against the old one"
    awk -v m="$m" 'BEGIN { exit !(m < -20) }' || fail "misalignment $m dB against the new room"
    ;;

  slip[+-][0-9]*)
    # Frames repeated (+J) or dropped (-J) by the capture path after 8 s: the loop delay jumps
    # by J. A drop starts from a loop delay J longer (the room hears later before the slip).
    j=${case_name#slip}
    j=${j#+}
    slipped_run $(( $(taps "$rooms/small-room" | peak_of) + j )) --slip "$j" --slip-at "$fault_at"
    ;;

  xrun)
    # The device reports an xrun after 8 s; PortAudio recovers and flags the callbacks that
    # follow. The window and stderr say how many and when; the loop delay is the same after
    # the recovery, so the path is not reported as changed and the model is still the room.
    # The recovery discards what the capture buffer held, so the program's count of audio
    # (the "8.0 s" and the total) may fall short of the room's by up to a buffer: 7.9 s when
    # the program lagged at the xrun, as it does under the thread sanitizer.
    dropped_max=1024  # the paced room's buffer
    run_to_limit "$fault_end" "${paced[@]}" --ir "$rooms/small-room" --noise-db -40 --xrun-at 64000
    hw errors app | grep -q 'virtual room: xrun at frame 64000' || fail "the room made no xrun"
    line=$(said 'audio flags')
    echo "window: '$line'"
    [[ "$line" =~ ^audio\ flags:\ [1-9][0-9]*\ callbacks?,\ (last\ )?at\ (7\.9|8\.0)\ s$ ]] ||
      fail "window line '$line'"
    summary=$(hw errors app | grep 'flagged by the audio device' || true)
    echo "stderr: $summary"
    [[ "$summary" =~ callbacks?\ (was|were)\ flagged\ by\ the\ audio\ device\ \(input\ overflow\ [1-9][0-9]*,\ output\ underflow\ [1-9][0-9]*\),\ the\ last\ at\ (7\.9|8\.0)\ s\ of\ ${stopped_seconds//./\\.}\ s\ of\ audio ]] ||
      fail "no closing count of the flagged callbacks"
    if hw errors app | grep -q 'path changed'; then fail "the recovery was taken for a slip"; fi
    "$render" out.txt expected.ppm 1.0 "$(window_message "")" || fail "cannot render out.txt"
    hw same-image window.png expected.ppm ||
      fail "the window differs from the pass of out.txt with '$(window_message "")'"
    m=$(misalignment_db "$delay" "$rooms/small-room" <out.txt)
    echo "xrun: misalignment $m dB"
    awk -v m="$m" 'BEGIN { exit !(m < -20) }' || fail "misalignment $m dB"
    ;;

  drift0 | drift[+-][0-9]*)
    # Two clocks: the loop delay moves steadily and the model follows it. Said as a clock
    # difference with its figure, not as a model that never settles or a path that changes.
    ppm=${case_name#drift}
    drifting_run "${ppm#+}" 128000
    if hw errors app | grep 'path changed'; then fail "the drift was taken for path changes"; fi
    ;;

  drift-jump)
    # 20 ppm, and the loop delay steps by 64 frames at 15.04 s: the drift is said, and the step
    # is one change of the path, seen on the peak's track (the model never settles while it
    # follows the drift), dated by the track's last position before it: up to 2 s late.
    # The peak taps on each side differ by the step (the drift adds under a tap between them).
    drifting_run 20 160000 --slip 64 --slip-at 120321
    line=$(said 'path changed')
    echo "window: '$line'"
    # (Later than 16.5 s it cannot be: the old peak has lost its lead by then. Earlier it is
    # when a busy machine spaces the display passes out.)
    [[ "$line" =~ ^path\ changed\ at\ (14\.[5-9]|15\.[0-9]|16\.[0-9]|17\.0)\ s:\ peak\ ([0-9]+)\ -\>\ ([0-9]+)$ ]] ||
      fail "window line '$line', expected the change at 14.5-17.0 s"
    jump=$((BASH_REMATCH[3] - BASH_REMATCH[2]))
    [ "$jump" -ge 63 ] && [ "$jump" -le 66 ] || fail "the peak moved $jump taps, the loop 64"
    hw errors app | grep -q 'the audio path changed once during the measurement' ||
      fail "no closing summary of the change"
    ;;

  twin-peaks)
    # Two arrivals 0.09 dB apart: the peak readout may trade places, the path has not changed.
    run_frozen 400000 --ir "$rooms/twin-peaks" --noise-db -40
    ;;

  device-failure)
    # The audio device fails after 200000 frames (unplugged): the window stays and says why,
    # ESC writes the coefficients measured until then, and the status is 1. Those coefficients
    # are exactly the ones of a run that simply halted at that frame.
    frames=200000
    start_on_room --ir "$rooms/small-room" --noise-db -40 --fail-after "$frames" \
      --done "$work/done"
    delay=$(loop_delay)
    wait_for_done ': audio stopped: '
    hw screenshot "$id" window.png
    hw key "$id" Escape
    status=$(hw wait-exit app $((5 * scale))) || fail "still running after Escape"
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    check_result_file
    hw errors app | grep -q "device failed after $frames frames" || fail "the room did not fail"
    hw errors app | grep -q "the measurement was cut short" || fail "no word that it was cut short"
    message=$(hw errors app | sed -n 's/^[^:]*: \(audio stopped: .*\)$/\1/p' | head -n 1)
    [ -n "$message" ] || fail "the error was not reported when it happened"
    "$render" out.txt expected.ppm 1.0 "$(window_message "$message")" ||
      fail "cannot render out.txt"
    hw same-image window.png expected.ppm ||
      fail "the window does not show the pass of out.txt with '$(window_message "$message")'"
    m=$(misalignment_db "$delay" "$rooms/small-room" <out.txt)
    echo "device failure: '$message', misalignment $m dB"
    awk -v m="$m" 'BEGIN { exit !(m < -20) }' || fail "misalignment $m dB"
    # PortAudio's probing of JACK and ALSA devices says nothing on the user's terminal.
    if hw errors app | grep -qiE 'jack|ALSA lib'; then fail "library noise reached stderr"; fi
    matches_halted_run "$frames"
    ;;

  device-stuck)
    # A failed device whose every recovery fails: PortAudio 19.6 then retries in its audio
    # thread for ever and never returns from Pa_StopStream. ESC still ends the program, after
    # its stop timeout, with the coefficients measured until the failure written (the same as
    # a run halted there) and status 1.
    frames=200000
    start_on_room --ir "$rooms/small-room" --noise-db -40 --fail-after "$frames" --fail-stuck \
      --done "$work/done"
    # The stream stays "active" without a callback: the watchdog says so.
    wait_for_done ": $(no_audio_line "$frames")\$"
    hw key "$id" Escape
    status=$(hw wait-exit app $((10 * scale))) || status="still running"
    # PortAudio's retries fill stderr with hundreds of thousands of lines: keep the others.
    grep -v '^Expression ' "$HEADLESS_WINDOW_DIR/app.err" >app.err || true
    mv app.err "$HEADLESS_WINDOW_DIR/app.err"
    [ "$status" = 1 ] || fail "exit status '$status' 10 s after Escape, expected 1"
    check_result_file
    hw errors app | grep -q "the measurement was cut short" || fail "no word that it was cut short"
    matches_halted_run "$frames"
    ;;

  no-audio)
    # No sound card: the window stays up and says why; nothing is written; status 1.
    printf 'earlier result\r\n' >out.txt
    # The machine's own ALSA set-up as it is on a machine without sound-system packages: its
    # alsa.conf without the hook that loads /etc/alsa/conf.d and the user's files. There the
    # sound-server packages (tools/install-deps) route the default PCM to a server: pulseaudio's
    # hook loads libpulse to look for a running daemon and unloads it again (LeakSanitizer then
    # reports libpulse's allocations from an unknown module), and PortAudio probes every PCM
    # they define (pulse, jack, ...). Without a card, the default PCM then cannot open.
    alsa_conf=/usr/share/alsa/alsa.conf
    [ -r "$alsa_conf" ] || fail "no $alsa_conf"
    awk '!skip && /^@hooks \[/ { skip = 1; next } skip == 1 { if (/^\]/) skip = 2; next } { print }' \
      "$alsa_conf" >no-card.conf
    grep -q '/etc/alsa/conf.d' no-card.conf && fail "the conf.d hook is still in no-card.conf"
    hw start app -- env ALSA_CONFIG_PATH="$work/no-card.conf" "$program"
    id=$(hw wait-window "$caption" $((10 * scale))) || fail "no window"
    pause 0.5
    hw screenshot "$id" window.png
    hw key "$id" Escape
    status=$(hw wait-exit app $((5 * scale))) || fail "still running"
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    [ "$(cat out.txt)" = $'earlier result\r' ] || fail "out.txt was overwritten"
    # What went wrong and where to try without a sound card, on stderr line by line and in the
    # window exactly, with no plot and no peak index that could pass for a measurement.
    said=$'cannot open the audio stream: Device unavailable
no sound card or sound server could be opened
to try it without sound hardware: tools/virtual-room (README)'
    [ "$(hw errors app | sed -n 's/^[^:]*: //p' | head -n 3)" = "$said" ] ||
      fail "stderr does not begin with the three lines: $said"
    hw errors app | grep -q "no measurement was made" || fail "no word about the result file"
    if hw errors app | grep -qiE 'jack|ALSA lib'; then fail "library noise reached stderr"; fi
    "$render" --no-audio expected.ppm "$said" || fail "cannot render the window without audio"
    hw same-image window.png expected.ppm || fail "the window does not show exactly: $said"
    ;;

  no-display)
    # No display: a clear message, status 1, before any audio starts or any file is touched.
    set +e
    output=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" 2>&1)
    status=$?
    set -e
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    grep -q "no display" <<<"$output" || fail "message: $output"
    [ ! -e out.txt ] || fail "out.txt was written"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name $(basename "$program")"
