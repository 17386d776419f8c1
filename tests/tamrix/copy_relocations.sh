#!/bin/sh
# copy_relocations.sh FILE none     fails if FILE has any copy relocation
# copy_relocations.sh FILE SYMBOL   fails unless FILE has a copy relocation for SYMBOL
set -eu
file=$1
want=$2
relocs=$(readelf -rW "$file") || { echo "readelf failed on $file" >&2; exit 2; }
copies=$(printf '%s\n' "$relocs" | grep 'R_X86_64_COPY' || true)
printf '%s\n' "${copies:-no copy relocations}"
if [ "$want" = none ]; then
  [ -z "$copies" ]
else
  printf '%s\n' "$copies" | grep -Eq "[[:space:]]$want([@[:space:]]|$)"
fi
