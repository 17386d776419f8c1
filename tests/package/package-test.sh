#!/usr/bin/env bash
# The Debian package, checked and installed for real on this machine (CI, as root):
#   - lintian finds no error and no warning;
#   - the package holds the five programs, our four libraries in /usr/lib/<triplet>/lmsview,
#     the manual pages and the documentation, and nothing else of the build (no headers, no
#     benchmark, no test device); its Depends names the package of every system library the
#     binaries load;
#   - after dpkg -i, from an unrelated working directory: every program finds our libraries
#     through its run path alone, an installed measurement program measures the virtual room
#     (status 0, the peak where the room puts it), the installed lmsview_report reads that
#     result, and man finds every page;
#   - dpkg -r leaves no file or folder of ours behind.
# A trap removes the package whenever a step fails.
#
#   package-test.sh DEB BUILD     DEB from tools/build-package, BUILD its build tree (for the
#                                 virtual room's device library); run under
#                                 tools/headless-window run -- (a private X server)
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/script-common.sh
. "$src/tests/script-common.sh"
deb=$(realpath -- "${1:?package-test.sh DEB BUILD}")
build=$(realpath -- "${2:?package-test.sh DEB BUILD}")
hw() { "$src/tools/headless-window" "$@"; }
# taps and peak_of (the peak rule).
# shellcheck source=tools/result-figures.sh
. "$src/tools/result-figures.sh"

[ "$(id -u)" -eq 0 ] || { echo "package-test.sh installs a package: run it as root" >&2; exit 2; }
# Never replace or remove an lmsview the machine already has.
if [ "$(dpkg-query -W -f='${db:Status-Status}' lmsview 2>/dev/null)" = installed ]; then
  echo "package-test.sh: lmsview is installed already; remove it first (dpkg -r lmsview)" >&2
  exit 2
fi

installed=0
at_exit() {
  cd /
  if [ "$installed" -eq 1 ]; then dpkg -r lmsview >/dev/null 2>&1 || true; fi
}

triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$triplet/lmsview
programs=(lmsview_blas lmsview_ext lmsview_step2 lmsview_step3 lmsview_report lmsview_measure)
libraries=(libkorbel.so libtamrix2.so libtamrix3.so libvexel.so)

echo "== lintian"
# lintian warns when run as root; what it says about the package is all on stdout.
lintian --fail-on error,warning --info "$deb" 2>/dev/null | tee "$work/lintian.txt" ||
  fail "lintian found errors or warnings (above)"
[ -s "$work/lintian.txt" ] || echo "lintian: no errors, no warnings"

echo "== contents"
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/\?$' | sort >"$work/paths"
expected_files=(
  "${programs[@]/#//usr/bin/}"
  "${libraries[@]/#/$libdir/}"
  /usr/share/man/man1/{lmsview_blas,lmsview_ext,lmsview_step2,lmsview_step3,lmsview_report,lmsview_measure}.1.gz
  /usr/share/doc/lmsview/{copyright,changelog.gz,README.md.gz}
  /usr/share/doc/lmsview/docs/{performance.md.gz,virtual-room.md.gz,sound-servers.md.gz,report-example.png,measure-window.png,sweep-distortion.png}
)
# Every expected file, and besides them only the folders that hold them.
dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' |
  sort >"$work/files"
printf '%s\n' "${expected_files[@]}" | sort >"$work/expected"
diff -u "$work/expected" "$work/files" || fail "the package's files differ from the list (above)"

echo "== dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The package of every system library the binaries load, or a name it provides, is in Depends.
names=$(tr ',|' '\n' <<<"$depends" | sed -E 's/\(.*\)//; s/[[:space:]]//g' | sort -u)
extract=$work/extract
dpkg-deb -x "$deb" "$extract"
# dpkg knows a library by the path its package ships (/lib/... or /usr/lib/..., before or after
# an alternatives link), so ask for each of those.
owner_of() {
  local p
  for p in "$1" "$(realpath -- "$1")" "${1#/usr}" "/usr${1#/usr}"; do
    dpkg -S "$p" 2>/dev/null | awk -F: 'NR == 1 { print $1 }' && return 0
  done
  return 1
}
# Each system library a binary of ours names (NEEDED), once, with the file it loads.
for f in "${programs[@]/#/$extract/usr/bin/}" "${libraries[@]/#/$extract$libdir/}"; do
  ldd "$f" >"$work/ldd"
  for soname in $(readelf -d "$f" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
    case "$soname" in libkorbel.so | libtamrix2.so | libtamrix3.so | libvexel.so) continue ;; esac
    path=$(awk -v s="$soname" '$1 == s && !found { print $3; found = 1 }' "$work/ldd")
    [ -e "$path" ] || fail "$(basename "$f"): $soname not found"
    echo "$soname $path"
  done
done | sort -u >"$work/needed"
while read -r soname path; do
  owner=$(owner_of "$path") || fail "no package owns $path"
  # Named directly, through a name it provides, or through a package that depends on it
  # (libopenblas0 stands for whichever of the pthread, openmp or serial builds is installed).
  provides=$(dpkg-query -W -f='${Provides}' "$owner" | tr ',' '\n' | sed -E 's/\(.*\)//; s/[[:space:]]//g')
  found=0
  for candidate in "$owner" $provides; do grep -qxF -- "$candidate" <<<"$names" && found=1; done
  if [ "$found" -eq 0 ]; then
    for name in $names; do
      dpkg-query -W -f='${Depends}' "$name" 2>/dev/null | tr ',|' '\n' |
        sed -E 's/\(.*\)//; s/[[:space:]]//g' | grep -qxF -- "$owner" && found=1
    done
  fi
  [ "$found" -eq 1 ] || fail "$soname comes from $owner, which Depends does not name"
done <"$work/needed"
echo "$(wc -l <"$work/needed") system libraries, each from a package Depends names"

echo "== install"
dpkg -i "$deb" >/dev/null
installed=1

mkdir "$work/elsewhere"
cd "$work/elsewhere"
for p in "${programs[@]}"; do
  exe=$(command -v "$p") || fail "$p is not on the PATH"
  [ "$exe" = "/usr/bin/$p" ] || fail "$p found at $exe"
  runpath=$(readelf -d "$exe" | sed -nE 's/.*\((RPATH|RUNPATH)\).*\[(.*)\]/\2/p')
  [ "$runpath" = "\$ORIGIN/../lib/$triplet/lmsview" ] || fail "$p has run path '$runpath'"
  # Our libraries resolve in the private folder, without any help from the environment.
  env -u LD_LIBRARY_PATH ldd "$exe" | awk '/not found/ { bad = 1 } END { exit bad }' ||
    fail "$p misses a library: $(ldd "$exe" | grep 'not found')"
  env -u LD_LIBRARY_PATH ldd "$exe" | awk '/lib(vexel|korbel|tamrix[23])\.so/ { print $1, $3 }' |
    while read -r lib path; do
      [ "$(dirname "$(realpath -- "$path")")" = "$libdir" ] || fail "$p loads $lib from $path"
    done
  version=$(env -u LD_LIBRARY_PATH "$p" --version) || fail "$p --version failed"
  [[ "$version" == "$p (lmsview) "[0-9]* ]] || fail "$p --version says '$version'"
done
[ ! -e out.txt ] || fail "a --version run left out.txt"
# The libraries find each other in their own folder (tamrix2 and tamrix3 need vexel).
for lib in "${libraries[@]}"; do
  runpath=$(readelf -d "$libdir/$lib" | sed -nE 's/.*\((RPATH|RUNPATH)\).*\[(.*)\]/\2/p')
  [ "$runpath" = "\$ORIGIN" ] || fail "$lib has run path '$runpath'"
done

echo "== an installed program measures the virtual room"
room=$src/tools/rooms/pure-delay
hw start app >/dev/null -- env -u LD_LIBRARY_PATH "$src/tools/virtual-room" \
  --plugin "$build/lib/libasound_module_pcm_vroom.so" --ir "$room" --frames 400000 \
  --done "$work/done" -- /usr/bin/lmsview_step3
id=$(hw wait-window ' [lmsview 8000Hz]' 10) || { hw errors app >&2 || true; fail "no window"; }
for _ in $(seq 300); do [ -e "$work/done" ] && break; sleep 0.1; done
[ -e "$work/done" ] || fail "the room did not reach its frame limit"
hw key "$id" Escape
status=$(hw wait-exit app 10) || fail "lmsview_step3 still running after Escape"
[ "$status" -eq 0 ] || { hw errors app >&2 || true; fail "lmsview_step3 exit status $status"; }
[ "$(wc -l <out.txt)" -eq 4000 ] || fail "no complete out.txt in the working directory"
delay=$(sed -nE 's/.*loop delay ([0-9]+) frames.*/\1/p' "$HEADLESS_WINDOW_DIR/app.err" | head -n 1)
room_peak=$(taps "$room" | peak_of)
expected=$((delay + room_peak))

report=$(env -u LD_LIBRARY_PATH lmsview_report out.txt) || fail "lmsview_report failed"
echo "$report" | head -n 3
grep -qE "^peak: +tap $expected = " <<<"$report" ||
  fail "lmsview_report does not find the peak at tap $expected"

echo "== manual pages"
for p in "${programs[@]}"; do
  page=$(man -w "$p") || fail "man does not find $p"
  case "$p" in
    lmsview_report) want="LMSVIEW_REPORT" ;;
    lmsview_measure) want="LMSVIEW_MEASURE" ;;
    *) want="LMSVIEW_BLAS" ;;  # one page for the four measurement programs
  esac
  # sed reads the whole page: head would close the pipe early and man's SIGPIPE fail the
  # pipeline under pipefail.
  MANWIDTH=80 man "$p" 2>/dev/null | sed -n 1p | grep -q "^$want(1)" ||
    fail "man $p ($page) does not show the $want page"
done

echo "== remove"
dpkg -r lmsview >/dev/null
installed=0
[ "$(dpkg-query -W -f='${db:Status-Status}' lmsview 2>/dev/null || true)" != installed ] ||
  fail "dpkg still lists lmsview as installed"
left=()
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  # Folders shared with the system (/usr/bin ...) stay; ours are gone.
  case "$path" in */lmsview | */lmsview/*) left+=("$path") ;; esac
  [ -d "$path" ] || left+=("$path")
done <"$work/paths"
[ ${#left[@]} -eq 0 ] || fail "left behind after dpkg -r: ${left[*]}"
echo "package test: lintian clean, installed, measured peak $expected, man pages, removed cleanly"
