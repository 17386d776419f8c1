#!/usr/bin/env bash
# The programs run unchanged from an installed tree, started from an unrelated working
# directory: they find their libraries inside the prefix (not in the build tree) and write
# out.txt where they were started.
#
#   installed-tree.sh        with LMSVIEW_SOURCE and LMSVIEW_BUILD set; runs under
#                            tools/headless-window run -- (a private X server)
src=${LMSVIEW_SOURCE:?}
# shellcheck source=tests/script-common.sh
. "$src/tests/script-common.sh"
build=${LMSVIEW_BUILD:?}
hw() { "$src/tools/headless-window" "$@"; }
# taps, coefficients and peak_of (the peak rule).
# shellcheck source=tools/result-figures.sh
. "$src/tools/result-figures.sh"

prefix=$(realpath -- "$work")/prefix
fail_context() { hw errors app 2>/dev/null || true; }

cmake --install "$build" --prefix "$prefix" >/dev/null
"$src/tests/install/run-paths.sh" "$prefix"

programs=(lmsview_blas lmsview_ext lmsview_step2 lmsview_step3)
for p in "${programs[@]}"; do
  [ -x "$prefix/bin/$p" ] || fail "$p is not installed"
  # Every library of ours resolves inside the prefix.
  while read -r lib path; do
    path=$(realpath -- "$path")
    case "$path" in
      "$prefix"/lib/*) ;;
      *) fail "$p loads $lib from $path, outside the installed tree" ;;
    esac
  done < <(ldd "$prefix/bin/$p" | awk '/lib(vexel|tamrix[23]|korbel)\.so/ { print $1, $3 }')
done

# Run one program that reaches two of our libraries (tamrix3 over vexel) for real.
mkdir "$work/elsewhere"
cd "$work/elsewhere"
hw start app -- "$src/tools/virtual-room" --plugin "$build/lib/libasound_module_pcm_vroom.so" \
  --ir "$src/tools/rooms/pure-delay" --frames 400000 --done "$work/done" -- "$prefix/bin/lmsview_step3"
id=$(hw wait-window ' [lmsview 8000Hz]' 10) || fail "no window"
for _ in $(seq 100); do [ -e "$work/done" ] && break; sleep 0.1; done
[ -e "$work/done" ] || fail "the room did not reach its frame limit"
hw key "$id" Escape
status=$(hw wait-exit app 5) || fail "still running after Escape"
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$(wc -l <out.txt)" -eq 4000 ] || fail "no complete out.txt in the working directory"
delay=$(sed -nE 's/.*loop delay ([0-9]+) frames.*/\1/p' "$HEADLESS_WINDOW_DIR/app.err" | head -n 1)
peak=$(coefficients <out.txt | peak_of)
expected=$((delay + $(taps "$src/tools/rooms/pure-delay" | peak_of)))
[ "$peak" -eq "$expected" ] || fail "peak at $peak, expected $expected"
echo "installed tree: 4 programs, libraries from the prefix, lmsview_step3 peak $peak"
