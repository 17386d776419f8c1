// The frequency response as a table: one row per frequency of the smoothed response's grid
// (kSmoothingPointsPerOctave an octave from kSmoothingLowestHz to the Nyquist frequency) with the
// magnitude, the phase and the group delay, raw and smoothed. The one table the report's CSV
// and JSON both print, and the format other figures per frequency are to follow.
//
// Method: the taps, zero-padded to kTableTransformSeconds (unless the caller asks for another
// length), are transformed with FFTW; every bin is advanced by the latency L (the sub-sample peak, in
// taps): H(f) exp(+j 2 pi f L / rate), so that the phase and group delay are those of the
// response with its peak moved to t = 0, where a delay of a fraction of a tap would otherwise
// turn the phase by 360 f L / rate degrees.
//   - raw magnitude: |H| linearly interpolated (as a complex value) between the two bins
//     around the grid frequency;
//   - raw phase: the bins' phase unwrapped from DC up, linearly interpolated: unwrapping over
//     the fine bins rather than the coarse grid keeps a room's fast phase turns counted;
//   - smoothed magnitude: the smoothed response's (the mean power over the window);
//   - smoothed phase: the phase of the mean complex response over the same window, unwrapped
//     along the grid, its first point on the raw phase's turn;
//   - group delay: -d(phase)/d(omega) of the smoothed phase, by central differences between
//     the grid's neighbours (one-sided at its ends). The raw response's group delay is noise
//     (every reflection's notch gives a spike), so there is none.
// A level of an exact zero is -inf dB: the CSV leaves its cell empty, the JSON says null.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "smoothed_response.h"

namespace lmsview::spectrum {

// The transform's length: bins 1 / kTableTransformSeconds Hz apart, four times finer than the
// power smoothing's, because a mean of complex values is moved by where the window's edges fall
// between bins as a mean of power is not (at 20 Hz a sixth of an octave is 2.3 Hz: 37 bins, not 9).
constexpr double kTableTransformSeconds = 16.0;

struct FrequencyTable {
  std::string producer = "lmsview_report";  // the program named on the CSV's first line
  double rate_hz = 0.0;
  int octave_divisor = 6;
  double latency_samples = 0.0;  // removed from the phase and the group delay
  std::vector<double> frequency_hz;
  std::vector<double> magnitude_db;           // raw, 20 log10 |H|, 0 dB = a gain of 1
  std::vector<double> magnitude_smoothed_db;  // mean power over the window
  std::vector<double> phase_deg;              // raw, unwrapped
  std::vector<double> phase_smoothed_deg;     // of the mean complex response, unwrapped
  std::vector<double> group_delay_smoothed_ms;
  // The response's SNR over the noise left in its average, smoothed as the magnitude
  // (lmsview_measure, which hears the noise: measure/snr_bands.h); empty: no such column.
  std::vector<double> snr_smoothed_db;
};

// `smoothed` is smoothed_response() of the same taps; `latency_samples` is where the
// response's peak lies (Analysis::sub.position). `transform_seconds` sets the bins' spacing; a
// caller that redraws after every period (lmsview_measure's window) passes the power
// smoothing's kSmoothingTransformSeconds: a quarter of the cost of the default (at 48 kHz about
// a tenth of a second per table), coarser bins in the narrow low windows.
FrequencyTable frequency_table(std::span<const float> w, double rate_hz, double latency_samples,
                               const SmoothedResponse& smoothed,
                               double transform_seconds = kTableTransformSeconds);

// One column of the table: its name (with its unit), its values and decimals. The CSV's
// header and the JSON's keys are these names, in this order.
struct FrequencyColumn {
  const char* name;
  const std::vector<double>* values;
  int decimals;
};
std::vector<FrequencyColumn> frequency_columns(const FrequencyTable& t);

// The CSV file's text: '#' comment lines (what it is, the source, the rate, the latency removed,
// the smoothing), a header line of the column names, one row per grid frequency; commas, a
// '.' for the decimal point whatever the locale, "\n" line ends.
std::string frequency_csv(const FrequencyTable& t, const std::string& source);

// The table format's two rules for any table of figures per frequency (this one, the sweep's
// distortion table): a cell is `v` to `decimals` places with '.' for the decimal point whatever
// the locale, never "-0.00" (a value that rounds to zero has no sign), and empty for a value
// that is not finite; a '#' comment line holds `text` with its line breaks as spaces.
std::string table_cell(double v, int decimals);
std::string comment_text(std::string text);

// The name of a sweep's distortion table beside its response, where lmsview_measure writes it
// and lmsview_report looks for it: ".wav" or ".txt" (any case) replaced by ".distortion.csv",
// any other name with ".distortion.csv" appended.
std::string distortion_csv_path(const std::string& response_path);

// Writes frequency_csv() to `path` through atomic_replace (whole or not at all), never over
// `input` (the file the taps were read from, however named). Returns an empty string or a
// message naming the path.
std::string write_frequency_csv(const std::string& path, const FrequencyTable& t, const std::string& input);

}  // namespace lmsview::spectrum
