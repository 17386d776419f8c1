#!/usr/bin/env bash
# The result file as the manual page describes it is one lmsview_report reads: the example
# lines of lmsview_blas(1)'s "THE RESULT FILE", taken from the page itself, in a file written by
# hand (every other tap 0, as the page says a tap holding nothing is written), read back. The
# peak the report finds is the example's largest coefficient, with its value as written, and
# the report's peak line is the one the page's EXAMPLE shows.
#
#   man-example.sh MAN_PAGE LMSVIEW_REPORT
# shellcheck source=tests/script-common.sh
. "$(dirname "$0")/../script-common.sh"
fail_case="manual page's result file"
page=$1
report=$2
cd "$work"

# The lines of the first .nf/.fi block of a section, as the page shows them ("\-" is a minus,
# "\&" nothing, "\e" a backslash).
example_block() {
  sed -n "/^\\.SH $1\$/,/^\\.SH /p" "$page" | sed -n '/^\.nf$/,/^\.fi$/{ /^\.nf$/d; /^\.fi$/q; p; }' |
    sed -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\e/\\/g'
}

example_block 'THE RESULT FILE' >example.txt
[ "$(grep -c . example.txt)" -ge 3 ] || fail "no example lines in the page: $(cat example.txt)"
echo "the page's example lines:"
cat example.txt

# Every tap the example leaves out holds nothing: " %-13d 0" (one blank, the index in 13, the
# blank of a value that is not negative, 0).
awk 'NR == FNR { split($0, f, " "); given[f[1]] = $0; next }
     END { for (i = 0; i < 4000; ++i) printf "%s\r\n", (i in given) ? given[i] : sprintf(" %-13d 0", i) }' \
  example.txt /dev/null >out.txt
[ "$(wc -l <out.txt)" -eq 4000 ] || fail "the hand-written file has $(wc -l <out.txt) lines"
# Every example line went in as it stands in the page.
while IFS= read -r line; do
  grep -qxF "$line"$'\r' out.txt || fail "example line '$line' is not in the file"
done <example.txt

# The example's largest magnitude, worked out here from the page's numbers.
read -r tap value < <(awk '{ v = $2 < 0 ? -$2 : $2; if (NR == 1 || v > m) { m = v; t = $1; w = $2 } }
                           END { print t, w }' example.txt)

set +e
text=$("$report" out.txt 2>report.err)
status=$?
set -e
[ "$status" -eq 0 ] || fail "lmsview_report refused the file (status $status): $(cat report.err)"
echo "lmsview_report:"
head -n 3 <<<"$text"
grep -qE "^peak: +tap $tap = .*, value $value\$" <<<"$text" ||
  fail "the report does not find tap $tap = $value"

# The page's EXAMPLE shows the report on this very result: its file and peak lines are the
# report's own.
example_block EXAMPLE | grep -E '^(file|peak):' | sed 's/^ *//' >shown.txt
[ -s shown.txt ] || fail "no file and peak lines in the page's EXAMPLE"
while IFS= read -r line; do
  grep -qxF "$line" <<<"$text" || fail "the page's EXAMPLE shows '$line', the report does not"
done <shown.txt
echo "ok: the page's $(grep -c . example.txt) example lines read back, peak tap $tap = $value"
