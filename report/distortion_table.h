// Reading the harmonic distortion table that lmsview_measure --signal sweep writes beside its
// response (x.wav -> x.distortion.csv), for the report's distortion panel.
//
// Why this file and not the response file: the response stays a plain mono impulse response that
// every reader takes as it is (extra channels would be read as a second response), and the table
// already holds what the measurement alone could compute: each harmonic with the noise taken out
// and the noise floor in the same bins, empty where a harmonic lies past the sweep or under the
// noise. The report draws those figures; it does not recompute them.
//
// The format (the frequency table's rules, spectrum/frequency_table.h): '#' comment lines, of
// which "# sample_rate_hz: R" must be there and equal the response's rate; one header line of
// column names; one row per third-octave band of the fundamental. Columns are found by name,
// in any order, others ignored; these must be there: frequency_hz, thd_db, h2_db .. h5_db and
// h2_noise_db .. h5_noise_db. A cell is a finite decimal number with '.' for the point, or
// empty (no figure: past the sweep or under the noise). Frequencies rise strictly and lie
// between 0 and the Nyquist frequency.
//
// Anything else - a missing column, a name twice, a row with more or fewer cells, a cell that
// is not a number, an infinite or NaN cell, an empty frequency, no rows, another rate, a file
// over kLongestDistortionFile bytes - is refused with one message naming the file (and the line),
// because a panel drawn from half a table would look as trustworthy as a whole one.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frequency_table.h"

namespace lmsview::report {

constexpr int kLowestHarmonic = 2;
constexpr int kHighestHarmonic = 5;
// A third-octave table from 1 Hz to 192 kHz has 53 rows of some 150 bytes.
constexpr size_t kLongestDistortionFile = size_t{1} << 20;

struct DistortionTable {
  double rate_hz = 0.0;
  std::vector<double> frequency_hz;  // the band's nominal fundamental
  // dB of power relative to the fundamental (the linear response at the harmonic's frequency);
  // NaN: an empty cell (no figure).
  std::vector<double> thd_db;
  std::array<std::vector<double>, kHighestHarmonic + 1> harmonic_db;  // [k], k = 2..5
  std::array<std::vector<double>, kHighestHarmonic + 1> noise_db;     // [k]: the noise floor there
  bool empty() const { return frequency_hz.empty(); }
};

struct DistortionRead {
  DistortionTable table;
  std::string error;  // "FILE:LINE: what is wrong" or "FILE: what is wrong"; empty: read
  bool ok() const { return error.empty(); }
};

// The table's name beside a response file, as lmsview_measure writes it (spectrum's one rule).
using spectrum::distortion_csv_path;

// A sweep writes its table right after its response, so a table beside a response but last
// changed more than kEarlierTableSeconds before it is an earlier measurement's (a noise
// measurement since wrote the response under the same name and left the table): the report
// does not draw it unless --distortion names it. The margin covers a copy of the two files in
// either order.
constexpr double kEarlierTableSeconds = 5.0;
// How many seconds `table` was last modified before `response` (negative: after); NaN when
// either cannot be looked at.
double seconds_before(const std::string& table, const std::string& response);

// Parses a table's bytes for a response at `rate_hz`; `name` is only used in messages.
DistortionRead parse_distortion_csv(std::string_view bytes, const std::string& name, double rate_hz);

// Reads and parses the file at `path`; a missing file is an error as any other.
DistortionRead read_distortion_csv(const std::string& path, double rate_hz);

}  // namespace lmsview::report
