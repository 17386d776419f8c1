#!/usr/bin/env bash
# without-library.sh PROGRAM LIBRARY: installs PROGRAM with our libraries beside it, minus
# LIBRARY, and checks that it does not start and that the loader names the missing library.
set -u
program=$1
library=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/bin" "$tree/lib"
cp "$program" "$tree/bin/"
cp "$(dirname "$program")"/../lib/lib*.so "$tree/lib/"
rm -f "$tree/lib/$library.so"
cd "$tree"
output=$(env -u DISPLAY "$tree/bin/$(basename "$program")" 2>&1)
status=$?
echo "status $status: $output"
[ "$status" -eq 127 ] && grep -q "$library.so: cannot open shared object file" <<<"$output"
