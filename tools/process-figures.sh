# shellcheck shell=bash
# CPU figures of running processes from /proc, for the measuring scripts. Sourced, not run.

# User + system CPU ticks of the given processes, all their threads, summed (fields 14 and 15
# of /proc/PID/stat, counted after the command name, which may hold blanks). A process that
# has gone counts nothing.
ticks() {
  local pid stat total=0
  for pid in "$@"; do
    stat=$(<"/proc/$pid/stat") || continue
    stat=${stat##*) }
    total=$((total + $(awk '{ print $12 + $13 }' <<<"$stat")))
  done
  echo "$total"
}
