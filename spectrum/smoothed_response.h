// The magnitude response smoothed to a fraction of an octave, on a logarithmic frequency grid:
// what a room-acoustics user reads a response from, where the raw 2 Hz bins of the taps'
// transform scatter by tens of dB between neighbours (every reflection puts a comb on them).
#pragma once

#include <span>
#include <vector>

namespace lmsview::spectrum {

// The grid: kSmoothingPointsPerOctave points per octave from kSmoothingLowestHz up to the
// Nyquist frequency. Under 20 Hz a 1/6-octave window would hold about one 2 Hz bin of 0.5 s of taps.
constexpr double kSmoothingLowestHz = 20.0;
constexpr int kSmoothingPointsPerOctave = 24;

struct SmoothedResponse {
  int octave_divisor = 6;            // the window is 1/octave_divisor of an octave wide
  std::vector<double> frequency_hz;  // the grid
  std::vector<double> magnitude_db;  // 10 log10 of the mean |H|^2 over the window, 0 dB = gain 1
};

// For each grid frequency f the power |H|^2 is averaged over f 2^(-1/(2 d)) to f 2^(1/(2 d)),
// d the octave divisor, (cut at 0 and the Nyquist frequency), power rather than dB so that a notch
// counts for the energy it removes. |H| comes from a transform of the taps zero-padded to at
// least kSmoothingTransformSeconds (bins at most 0.25 Hz apart: for 0.5 s of taps their own
// response between the 2 Hz bins), so that the narrow windows at low frequencies still average
// many points. Computed with FFTW.
constexpr double kSmoothingTransformSeconds = 4.0;
SmoothedResponse smoothed_response(std::span<const float> w, int octave_divisor, double rate_hz);

// The length of that transform for `taps` taps (a multiple of it, at least the taps).
int smoothing_transform_size(int taps, double rate_hz);

// The bins [first, last] (inclusive) of that window around grid frequency `f`, for bins `bin_hz`
// apart and `bins` of them from DC to the Nyquist frequency: the one definition of the window
// that the power and the complex smoothing (frequency_table.h) share.
struct BinRange {
  size_t first = 0, last = 0;
};
BinRange smoothing_window(double f, int octave_divisor, double bin_hz, double nyquist_hz, size_t bins);

}  // namespace lmsview::spectrum
