#!/usr/bin/env bash
# The measurement programs' command line: --help and --version are answered with status 0;
# anything else gets a usage message and status 2 before a window opens or out.txt is touched.
# The programs run without a display here: one that went on to measure would fail to open its
# window and end with status 1, not 2.
#
#   command-line.sh VERSION BIN_DIR
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
fail_mode=count
version=$1
bin=$(realpath -- "$2")
cd "$work"

# run PROGRAM ARGS...: sets status, out, err.
run() {
  local program=$1
  shift
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY "$bin/$program" "$@" </dev/null >stdout 2>stderr || status=$?
  out=$(cat stdout)
  err=$(cat stderr)
}

previous=$'a result from an earlier measurement\r\n'
for p in lmsview_blas lmsview_ext lmsview_step2 lmsview_step3; do
  printf '%s' "$previous" >out.txt

  for question in --help -h; do
    run "$p" "$question"
    [ "$status" -eq 0 ] || fail "$p $question: status $status"
    [[ "$out" == "usage: $p [--help | --version]"* ]] || fail "$p $question: stdout '$out'"
    [[ "$out" == *"ESC"*"out.txt"* ]] || fail "$p $question: the help does not say how a result is saved"
    [ -z "$err" ] || fail "$p $question: stderr '$err'"
  done

  run "$p" --version
  [ "$status" -eq 0 ] || fail "$p --version: status $status"
  [ "$out" = "$p (lmsview) $version" ] || fail "$p --version: stdout '$out'"
  [ -z "$err" ] || fail "$p --version: stderr '$err'"

  # Refused: unknown options, a stray word (a file name, say), an empty argument, a question
  # with something after it. The message names the first argument that is not understood.
  while IFS='|' read -r args named; do
    read -r -a argv <<<"$args"
    [ "$args" = "<empty>" ] && argv=("")
    run "$p" "${argv[@]}"
    [ "$status" -eq 2 ] || fail "$p $args: status $status (2 expected)"
    [ -z "$out" ] || fail "$p $args: stdout '$out'"
    [[ "$err" == "$p: unexpected argument '$named'"*"usage: $p [--help | --version]"* ]] ||
      fail "$p $args: stderr '$err'"
  done <<'CASES'
--bogus|--bogus
out.txt|out.txt
-v|-v
--help extra|extra
--version --help|--help
--frames 100|--frames
<empty>|
CASES

  [ "$(cat out.txt)" = "$(printf '%s' "$previous")" ] || fail "$p changed out.txt"
  leftovers=$(find . -name 'out.txt.*')
  [ -z "$leftovers" ] || fail "$p left $leftovers"
done

run lmsview_report --version
if [ "$status" -ne 0 ] || [ "$out" != "lmsview_report (lmsview) $version" ]; then
  fail "lmsview_report --version: status $status, stdout '$out'"
fi

finish
echo "command line: 4 programs answer --help/-h/--version, refuse 7 other command lines; lmsview_report --version"
