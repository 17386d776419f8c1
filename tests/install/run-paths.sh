#!/usr/bin/env bash
# Every program and library we build finds our libraries through $ORIGIN/../lib and nothing else:
# no absolute path into the build tree, no path relative to the working directory.
#
#   run-paths.sh DIR...     DIR holds bin/ and lib/ (a build tree or an installed prefix)
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
fail_mode=count
checked=0
for dir in "$@"; do
  for file in "$dir"/bin/* "$dir"/lib/*.so; do
    [ -f "$file" ] || continue
    head -c 4 "$file" | grep -q 'ELF' || continue
    checked=$((checked + 1))
    paths=$(readelf -d "$file" | sed -nE 's/.*\((RPATH|RUNPATH)\).*\[(.*)\]/\1 \2/p')
    while read -r kind value; do
      [ -n "$kind" ] || continue
      # shellcheck disable=SC2016  # the literal text $ORIGIN, for the dynamic linker
      if [ "$kind" != RUNPATH ] || [ "$value" != '$ORIGIN/../lib' ]; then
        fail "$file: $kind [$value]; expected only RUNPATH [\$ORIGIN/../lib]"
      fi
    done <<<"$paths"
  done
done

[ "$checked" -gt 0 ] || { echo "no ELF files under $*" >&2; exit 1; }
finish
echo "$checked files: run paths relative to \$ORIGIN only"
