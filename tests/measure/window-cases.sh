#!/usr/bin/env bash
# lmsview_measure --window end to end: the real window on Xvfb, the virtual room in real time
# (paced, 8000 Hz, a 0.5 s model), the window's screenshots read at the places live_view.h
# documents (live_window_check), the expected figures from closed forms:
#   pure_delay  the latency line (the room's loop delay), a flat 0 dB response, the clip light
#               off; space freezes the picture while the measurement goes on, s saves exactly
#               the picture shown, space again follows the measurement, q stops as Ctrl-C
#               does (status 0, the WAV written, stopped_by "signal"); p shows the phase,
#               flat at 0 once the latency is removed;
#   comb        a two-tap room 1 + a z^-D: the smoothed response where the closed form of the
#               mean of |H|^2 over each 1/6-octave window puts it; p shows the phase of the
#               mean complex response over the same windows, p again its group delay, both
#               where their closed forms put them; Esc stops;
#   noise       white noise of known level in the room: the uncertainty curve at
#               noise - excitation - 10 log10 K dB for the K the window shows;
#   clipping    a room that drives the input into full scale: the clip light lit;
#   path_change a reflection appears in the room at 3 s: the JSON's first path change within a
#               period before that, and a mark on the time line at the x of its time;
#   no_display  no X server: refused with status 2 and one line before any audio opens.
#
#   window-cases.sh CASE BIN_DIR CHECK SOURCE_DIR   (under `headless-window run`, but no_display)
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
case_name=$1
bin=$(realpath -- "$2")
check=$(realpath -- "$3")
src=$(realpath -- "$4")
hw=$src/tools/headless-window
fail_case=$case_name
cd "$work"
rate=8000
length=0.5
taps=4000

# The layout (measure/live_view.h).
latency_x=400 title_y=8 periods_x=112 state_y=602 footer_y=648 frozen_x=928 overlay_x=80 overlay_y=314
level_y=588 timeline_left=440 timeline_right=1060 timeline_middle=591
clip_inside_x=1122 clip_inside_y=586
frozen_text="FROZEN (the measurement goes on)"
mark_colour=11 response_colour=14 uncertainty_colour=12 clip_colour=12 overlay_colour=13

fail_context() {
  echo "--- lmsview_measure stderr"
  "$hw" errors m 2>/dev/null | tail -n 20 || true
}

# start ROOM_OPTIONS...: the measurement in the room, with its window; sets id and delay.
start() {
  "$hw" start m -- "$src/tools/virtual-room" --plugin "$bin/../lib/libasound_module_pcm_vroom.so" \
    --paced "$@" -- "$bin/lmsview_measure" --window --json --rate $rate --length $length \
    --output r.wav >/dev/null
  id=$("$hw" wait-window lmsview_measure 20) || fail "no window"
  delay=""
  for _ in $(seq 1 600); do
    delay=$("$hw" errors m | sed -nE 's/.*loop delay ([0-9]+) frames.*/\1/p' | head -n 1)
    [ -n "$delay" ] && break
    sleep 0.05
  done
  [ -n "$delay" ] || fail "the room printed no loop delay"
}

# wait_audio S: waits for the status line of S seconds of audio (progress, not wall time; a
# busy machine only slows the paced room).
wait_audio() {
  for _ in $(seq 1 1200); do
    "$hw" errors m | grep -qE "^ +$1\.0 s " && return 0
    sleep 0.05
  done
  fail "no status line at $1 s of audio"
}

shot() { "$hw" screenshot "$id" "$1"; }

# Space, then screenshots until the picture says it is frozen.
freeze() {
  "$hw" key "$id" space
  for _ in $(seq 1 200); do
    shot frozen.png
    "$check" text frozen.png $frozen_x $footer_y 15 "$frozen_text" && return 0
    sleep 0.05
  done
  fail "the picture never said it was frozen"
}

# overlay CAPTION...: presses p, then takes screenshots (o.png) until the overlay's caption is
# one of CAPTION...; prints it.
overlay() {
  "$hw" key "$id" p
  for _ in $(seq 1 200); do
    shot o.png
    for caption in "$@"; do
      "$check" text o.png $overlay_x $overlay_y $overlay_colour "$caption" && { echo "$caption"; return 0; }
    done
    sleep 0.05
  done
  fail "p showed none of: $*"
}

# stop KEY: the key ends the run as Ctrl-C does: status 0, the result kept.
stop_with() {
  "$hw" key "$id" "$1"
  status=$("$hw" wait-exit m 30) || fail "did not end after $1"
  [ "$status" = 0 ] || fail "status $status after $1"
  out=$("$hw" output m)
  grep -q '"stopped_by":"signal"' <<<"$out" || fail "not stopped as by Ctrl-C: $out"
  [ -s r.wav ] || fail "no WAV written after $1"
}

json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" <<<"$out"; }

# expect_latency PEAK PNG [whole]: the latency line for a response whose peak is the room's
# tap PEAK; with "whole" the sub-sample figure too (a lone tap's is the tap itself; a second
# tap nearby pulls the interpolated peak, so a comb's is left unread).
expect_latency() {
  local n=$((delay + $1))
  local line
  line=$(awk -v n="$n" -v r=$rate 'BEGIN { printf "latency %d samples, %.3f ms (sub-sample ", n, 1000 * n / r }')
  [ "${3:-}" = whole ] && line="$line$n.00)"
  "$check" text "$2" $latency_x $title_y $mark_colour "$line" || fail "the window does not say '$line'"
}

case $case_name in
  pure_delay)
    start
    wait_audio 3
    freeze
    shot a.png
    expect_latency 0 a.png whole
    # Flat at 0 dB (top 10 dB) across the band, within a pixel.
    printf '%s 0\n' 25 50 100 200 500 1000 2000 3000 3900 |
      "$check" curve a.png $response_colour $rate $taps 10 1 || fail "the response is not flat at 0 dB"
    [ "$("$check" colour a.png $clip_inside_x $clip_inside_y)" = 0 ] || fail "the clip light is lit on a clean room"
    # Frozen while the measurement goes on: two more seconds of audio, the same picture.
    now=$("$hw" errors m | sed -nE 's/^ +([0-9]+)\.0 s .*/\1/p' | tail -n 1)
    wait_audio $((now + 2))
    shot b.png
    "$hw" same-image a.png b.png >/dev/null || fail "the frozen picture changed"
    # s saves exactly what the window shows.
    "$hw" key "$id" s
    for _ in $(seq 1 200); do
      saved=$("$hw" errors m | sed -nE 's/.*saved the window as (.*\.png)$/\1/p' | tail -n 1)
      [ -n "$saved" ] && break
      sleep 0.05
    done
    [ -n "$saved" ] && [ -f "$saved" ] || fail "s saved no PNG"
    "$hw" same-image a.png "$saved" >/dev/null || fail "the PNG differs from the window"
    # Space again: the picture follows the measurement (the next period redraws it).
    "$hw" key "$id" space
    moved=""
    for _ in $(seq 1 400); do
      shot c.png
      if ! "$hw" same-image a.png c.png >/dev/null 2>&1; then moved=1; break; fi
      sleep 0.05
    done
    [ -n "$moved" ] || fail "the picture stayed frozen after space again"
    # p: the phase with the latency removed, flat at 0 (the middle row of -180 .. 180).
    overlay "phase -180 .. 180 deg (key p)" >/dev/null
    printf '%s 0\n' 25 50 100 200 500 1000 2000 3000 3900 |
      "$check" overlay o.png $rate $taps -180 180 1 || fail "the phase is not flat at 0"
    stop_with q
    [ "$(json_field latency_samples)" = "$delay" ] || fail "JSON latency $(json_field latency_samples), room $delay"
    ;;
  comb)
    # 1 + a z^-D: |H|^2 = 1 + a^2 + 2a cos(2 pi f D / rate), notches at odd multiples of
    # rate / 2D (500, 1500, 2500, 3500 Hz). Its mean over [f1, f2] (the 1/6-octave window
    # f 2^(+-1/12), cut at Nyquist) is
    #   1 + a^2 + 2a (sin(w f2) - sin(w f1)) / (w (f2 - f1)), w = 2 pi D / rate.
    a=0.9 D=8
    { echo 1; for _ in $(seq 2 $D); do echo 0; done; echo $a; } >comb.txt
    start --ir comb.txt
    wait_audio 3
    freeze
    shot a.png
    expect_latency 0 a.png
    awk -v a=$a -v D=$D -v r=$rate 'BEGIN {
      pi = 3.141592653589793; w = 2 * pi * D / r; top = -1e9
      for (i = 0; ; i++) {
        f = 20 * 2 ^ (i / 24); if (f > r / 2) break
        f1 = f * 2 ^ (-1 / 12); f2 = f * 2 ^ (1 / 12); if (f2 > r / 2) f2 = r / 2
        p = 1 + a * a + 2 * a * (sin(w * f2) - sin(w * f1)) / (w * (f2 - f1))
        db[i] = 10 * log(p) / log(10); fr[i] = f; if (db[i] > top) top = db[i]; n = i
      }
      top = 10 * int(top / 10 + 0.5 + 1000) - 10000 + 10
      print top > "top"
      for (i = 0; i <= n; i += 3) if (fr[i] >= 100) printf "%.4f %.4f\n", fr[i], db[i]
    }' >points
    "$check" curve a.png $response_colour $rate $taps "$(cat top)" 2 <points ||
      fail "the comb's response is not where the closed form puts it"
    # The phase of the mean complex response over the same window, M = 1 + a E with
    #   E = (e^(-j w f1) - e^(-j w f2)) / (j w (f2 - f1)),
    # within +-90 degrees (a < 1), and its group delay by central differences between the
    # grid's neighbours, -(phi(f+) - phi(f-)) / (2 pi (f+ - f-)), in ms. The window removes the
    # latency it reads, which the second tap pulls off the first by a few hundredths of a
    # sample p (the status line's sub-sample figure less the loop delay): the phase it shows
    # is the closed form's plus 360 f p / rate degrees, the group delay less p / rate.
    fine=$("$hw" errors m | sed -nE 's/.*latency [0-9]+ samples [0-9.]+ ms \(([0-9.]+)\).*/\1/p' | tail -n 1)
    [ -n "$fine" ] || fail "no sub-sample latency on the status line"
    pull=$(awk -v x="$fine" -v d="$delay" 'BEGIN { p = x - d; print p; exit (p > 0.2 || p < -0.2) }') ||
      fail "sub-sample latency $fine, the room's $delay"
    awk -v a=$a -v D=$D -v r=$rate -v p="$pull" 'BEGIN {
      pi = 3.141592653589793; w = 2 * pi * D / r
      for (i = 0; ; i++) {
        f = 20 * 2 ^ (i / 24); if (f > r / 2) break
        f1 = f * 2 ^ (-1 / 12); f2 = f * 2 ^ (1 / 12); if (f2 > r / 2) f2 = r / 2
        t1 = w * f1; t2 = w * f2
        ph[i] = atan2(-a * (cos(t1) - cos(t2)) / (t2 - t1), 1 + a * (sin(t2) - sin(t1)) / (t2 - t1))
        fr[i] = f; n = i
      }
      for (i = 0; i <= n; i += 3) if (fr[i] >= 100) printf "%.4f %.4f\n", fr[i], ph[i] * 180 / pi + 360 * fr[i] * p / r > "phase"
      for (i = 0; i < n; i += 3)
        if (fr[i] >= 100) printf "%.4f %.6f\n", fr[i], -1000 * (ph[i + 1] - ph[i - 1]) / (2 * pi * (fr[i + 1] - fr[i - 1])) - 1000 * p / r > "delay"
    }'
    overlay "phase -180 .. 180 deg (key p)" >/dev/null
    "$check" overlay o.png $rate $taps -180 180 2 <phase || fail "the comb's phase is not where the closed form puts it"
    # The group delay's axis is -G .. G ms, G in 1-2-5 steps: the one the caption says.
    captions=()
    for g in 0.1 0.2 0.5 1 2 5 10 20 50 100; do captions+=("group delay -$g .. $g ms (key p)"); done
    caption=$(overlay "${captions[@]}")
    g=$(sed -E 's/group delay -([0-9.]+) .*/\1/' <<<"$caption")
    "$check" overlay o.png $rate $taps "-$g" "$g" 2 <delay || fail "the comb's group delay is not where the closed form puts it"
    stop_with Escape
    ;;
  noise)
    noise_db=-50 level_db=-20
    start --noise-db $noise_db --seed 3
    wait_audio 4
    freeze
    shot a.png
    k=""
    for colour in 10 14; do
      k=$("$check" number a.png $periods_x $state_y $colour "periods averaged" 200) && break
    done
    [ -n "$k" ] && [ "$k" -ge 2 ] || fail "the window shows no periods averaged"
    # U = s2 / (K rms^2) for white noise s2 at the microphone and a flat excitation of rms.
    u=$(awk -v n=$noise_db -v l=$level_db -v k="$k" 'BEGIN { printf "%.4f", n - l - 10 * log(k) / log(10) }')
    echo "K = $k: uncertainty $u dB expected"
    printf "%s $u\n" 300 500 800 1200 2000 3000 3800 |
      "$check" curve a.png $uncertainty_colour $rate $taps 10 3 || fail "the uncertainty is not at $u dB for K = $k"
    stop_with q
    # The same noise in the JSON's third-octave SNR (a 0 dB response: SNR = -U for the run's
    # final K) and in the table beside the WAV.
    k_end=$(json_field periods_averaged)
    snr=$(awk -v n=$noise_db -v l=$level_db -v k="$k_end" 'BEGIN { printf "%.4f", -(n - l - 10 * log(k) / log(10)) }')
    bands=$(grep -oE '\{"centre_hz":[0-9.]+,"snr_db":[-0-9.]+\}' <<<"$out" | sed -E 's/.*"centre_hz":([0-9.]+),"snr_db":([-0-9.]+).*/\1 \2/')
    [ "$(wc -l <<<"$bands")" -ge 20 ] || fail "snr_by_band: $out"
    # From 200 Hz up: the median within 0.5 dB (a factor of two in the noise is 3 dB), every
    # point within the estimate's spread (a few dozen bins of a few pairs each: 1.5 dB for a
    # third octave, 2 dB for the CSV's sixth-octave windows).
    near_closed_form() {  # COLUMN TOLERANCE: values in that column of lines "F ... "
      local values
      values=$(awk -v c="$1" '$1 >= 200 { print $c }' | sort -g)
      awk -v tol="$2" -v s="$snr" '{ v[++n] = $1; d = $1 - s; if (d > tol || -d > tol) { print "off:", $1; bad = 1 } }
        END { m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2; d = m - s
              printf "median %.2f dB of %d, closed form %.2f\n", m, n, s; exit bad || n < 10 || d > 0.5 || -d > 0.5 }' <<<"$values"
    }
    near_closed_form 2 1.5 <<<"$bands" || fail "snr_by_band off $snr dB (K = $k_end)"
    [ "$(head -n 1 r.csv)" = "# lmsview_measure frequency response" ] || fail "r.csv: $(head -n 1 r.csv)"
    header=$(grep -v -m 1 '^#' r.csv)  # not `| head`: grep's SIGPIPE would end the script
    [ "${header##*,}" = snr_smoothed_db ] || fail "r.csv's columns: $header"
    grep -v '^#' r.csv | tail -n +2 | tr ',' ' ' | near_closed_form 7 2 || fail "r.csv's SNR off $snr dB"
    ;;
  clipping)
    start --gain 20
    wait_audio 2
    freeze
    shot a.png
    [ "$("$check" colour a.png $clip_inside_x $clip_inside_y)" = $clip_colour ] || fail "the clip light is not lit"
    stop_with q
    ;;
  path_change)
    # A reflection appears (the microphone moved): the peak stays, so it is no slip of the clock.
    change_at=$((3 * rate))
    printf '1\n0\n0\n0\n0\n0\n0\n0\n-0.7\n' >moved.txt
    start --ir2 moved.txt --change-at $change_at
    # Until the status line counts the change (progress: by 8 s of audio at the latest).
    for _ in $(seq 1 1200); do
      log=$("$hw" errors m)
      grep -qE ' changes [1-9]' <<<"$log" && break
      grep -qE '^ +8\.0 s ' <<<"$log" && break
      sleep 0.05
    done
    "$hw" errors m | grep -qE ' changes [1-9]' || fail "no path change on the status line"
    freeze
    shot a.png
    # The time line's span, as written at its right end.
    span=""
    for t in 10 20 50 100; do
      "$check" text a.png $((timeline_right + 8)) $level_y 8 "$t s" && { span=$t; break; }
    done
    [ -n "$span" ] || fail "the time line's span is not written at its right end"
    stop_with q
    # The first change (the picture was taken after it; the checks below are of its mark).
    at=$(grep -oE '"path_changes":\[\{"seconds":[0-9.]+\}' <<<"$out" | sed -E 's/.*"seconds":([0-9.]+).*/\1/')
    [ -n "$at" ] || fail "no path change in the JSON: $out"
    # Near where the room moved: the first period out of line began at most a period (0.5 s)
    # before, and the new sound reaches the microphone a loop delay after.
    awk -v t="$at" -v k=$change_at -v r=$rate -v l=$length -v d="$delay" \
      'BEGIN { exit !(t >= k / r - l - d / r - 0.01 && t <= k / r + d / r + 0.01) }' ||
      fail "path change at $at s, the room moved at $change_at / $rate s"
    x=$(awk -v t="$at" -v s="$span" -v a=$timeline_left -v b=$timeline_right \
      'BEGIN { x = a + t / s * (b - a); printf "%d", x + 0.5 }')
    [ "$("$check" colour a.png "$x" $timeline_middle)" = $mark_colour ] ||
      fail "no mark at x $x for the change at $at s (span $span s)"
    for dx in -3 3; do
      [ "$("$check" colour a.png $((x + dx)) $timeline_middle)" != $mark_colour ] ||
        fail "the mark at x $x for $at s is wider than a line"
    done
    ;;
  no_display)
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER \
      "$src/tools/virtual-room" --plugin "$bin/../lib/libasound_module_pcm_vroom.so" -- \
      "$bin/lmsview_measure" --window --rate $rate --length $length --seconds 2 \
      >stdout 2>stderr || status=$?
    [ "$status" = 2 ] || fail "status $status without a display: $(cat stderr)"
    ours=$(grep -c '^lmsview_measure:' stderr || true)
    [ "$ours" = 1 ] || fail "$ours lines of its own: $(cat stderr)"
    grep -q '^lmsview_measure: --window: no display' stderr || fail "says: $(cat stderr)"
    ! grep -q 'loop delay' stderr || fail "the audio started before the refusal"
    ;;
  *) fail "no case $case_name" ;;
esac
echo "$case_name: ok"
