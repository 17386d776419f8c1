# shellcheck shell=bash
# Figures of a result file ("out.txt": index and coefficient per line) against a room's impulse
# response file, for the measuring scripts. Sourced, not run.

# The room's impulse response as one number per line (comments dropped).
taps() { grep -v '^#' "$1"; }

# The coefficients of a result file on stdin, one number per line.
coefficients() { awk '{ print $2 + 0 }'; }

# Index of the largest magnitude in a column of numbers on stdin (lowest index among equals).
peak_of() { awk '{ v = $1 < 0 ? -$1 : $1; if (NR == 1 || v > m) { m = v; i = NR - 1 } } END { print i }'; }

# Misalignment in dB of the result file on stdin against the room's response IR moved by the
# loop delay DELAY: 10 log10( |w - h|^2 / |h|^2 ).
#   misalignment_db DELAY IR <out.txt
misalignment_db() {
  awk -v d="$1" 'NR == FNR { h[FNR - 1 + d] = $1; next }
                 { w = $2 + 0; e = w - h[FNR - 1]; err += e * e; ref += h[FNR - 1] ^ 2 }
                 END { printf "%.1f\n", 10 * log(err / ref) / log(10) }' <(taps "$2") -
}
