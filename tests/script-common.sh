# shellcheck shell=bash
# Sourced first by every test script here: strict mode, a private working directory that goes
# when the script ends, and fail() in its two kinds.
#
#   $work            the directory (not entered: `cd "$work"` where wanted)
#   at_exit()        when the script defines it, runs first at the end (a program to stop, a
#                    package to remove)
#   fail MESSAGE     says "FAIL (CASE): MESSAGE" on stderr, CASE being $fail_case when set.
#                    By default it then prints what fail_context() says, when the script
#                    defines it (the program's stderr, the servers' logs), and ends the script
#                    with status 1. A script that goes through a table of cases sets
#                    fail_mode=count: fail() then counts and returns, and `finish` ends the
#                    checks (status 1 when anything failed).
set -euo pipefail
# A command that fails outside fail() ends the script through set -e; say which one, or the
# log shows a failed test without a reason. -E carries the trap into functions; the PID test
# keeps it quiet in command substitutions, which go on after a failure.
set -E
trap 'script_status=$?; [ "$BASHPID" != "$$" ] || echo "FAIL${fail_case:+ ($fail_case)}: line $LINENO: \"$BASH_COMMAND\" failed (status $script_status)" >&2' ERR

failures=0
fail() {
  echo "FAIL${fail_case:+ ($fail_case)}: $*" >&2
  if [ "${fail_mode:-exit}" = count ]; then
    failures=$((failures + 1))
    return 0
  fi
  if declare -F fail_context >/dev/null; then fail_context >&2 || true; fi
  exit 1
}

finish() { [ "$failures" -eq 0 ] || exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lmsview-test.XXXXXX")
script_common_exit() {
  if declare -F at_exit >/dev/null; then at_exit || true; fi
  cd /
  rm -rf -- "$work" || true
}
trap script_common_exit EXIT
