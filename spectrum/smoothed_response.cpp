/*
 * Smooths the power response onto a logarithmic grid. smoothed_response picks a zero-padded
 * transform length, squares the bins of that padded transform and builds running sums of the
 * power. For each grid frequency it takes the mean power over the bin range that smoothing_window
 * returns, in dB.
 */
#include "smoothed_response.h"

#include "magnitude_response.h"

#include <algorithm>
#include <cmath>

namespace lmsview::spectrum {

namespace {

// |H|^2 at n / 2 + 1 frequencies from 0 to the Nyquist frequency, for the taps followed by zeros.
std::vector<double> padded_power(std::span<const float> w, int n) {
  const std::vector<std::complex<double>> h = padded_transform(w, n);
  std::vector<double> power(h.size());
  for (size_t k = 0; k < h.size(); ++k) power[k] = std::norm(h[k]);
  return power;
}

}  // namespace

int smoothing_transform_size(int taps, double rate_hz) {
  // The length is rounded up to a whole number of tap lengths. For example, 24000 taps at 48000 Hz
  // give ceil(4 * 2) * 24000 = 192000, so the bins are 0.25 Hz apart.
  return std::max(taps, static_cast<int>(std::ceil(kSmoothingTransformSeconds * rate_hz / taps)) * taps);
}

BinRange smoothing_window(double f, int octave_divisor, double bin_hz, double nyquist_hz, size_t bins) {
  // With a divisor of 6 this is 2^(1/12), about 1.0595, so lo to hi spans 1/6 octave.
  const double half_window = std::pow(2.0, 1.0 / (2.0 * octave_divisor));
  const double lo = f / half_window;
  const double hi = std::min(f * half_window, nyquist_hz);
  // The bins whose frequencies lie in [lo, hi]; at least the one nearest to f.
  auto first = static_cast<size_t>(std::ceil(lo / bin_hz));
  auto last = static_cast<size_t>(std::floor(hi / bin_hz));
  // With f = 20 Hz, a divisor of 6 and bins 8 Hz apart, first = 3 and last = 2. The one bin taken
  // is then lround(2.5) = 3. With bins 0.25 Hz apart, bins 76 to 84 are taken.
  if (last < first) first = last = static_cast<size_t>(std::lround(f / bin_hz));
  last = std::min(last, bins - 1);
  first = std::min(first, last);
  return {first, last};
}

SmoothedResponse smoothed_response(std::span<const float> w, int octave_divisor, double rate_hz) {
  SmoothedResponse s;
  s.octave_divisor = octave_divisor;
  // An empty tap vector or a divisor below 1 returns an empty grid.
  if (w.empty() || octave_divisor <= 0) return s;
  const int n = smoothing_transform_size(static_cast<int>(w.size()), rate_hz);
  const std::vector<double> power = padded_power(w, n);
  const double bin_hz = rate_hz / n;
  const double nyquist = rate_hz / 2.0;
  // Running sums make every window's mean one subtraction.
  std::vector<double> running(power.size() + 1, 0.0);
  for (size_t k = 0; k < power.size(); ++k) running[k + 1] = running[k] + power[k];

  for (int i = 0;; ++i) {
    const double f = kSmoothingLowestHz * std::pow(2.0, static_cast<double>(i) / kSmoothingPointsPerOctave);
    // The small tolerance keeps a grid point that lands on the Nyquist frequency from being lost
    // to rounding.
    if (f > nyquist * (1.0 + 1e-12)) break;
    const auto [first, last] = smoothing_window(f, octave_divisor, bin_hz, nyquist, power.size());
    // The sum of power[first..last] is running[last + 1] - running[first].
    const double mean = (running[last + 1] - running[first]) / static_cast<double>(last + 1 - first);
    s.frequency_hz.push_back(f);
    s.magnitude_db.push_back(10.0 * std::log10(mean));
  }
  return s;
}

}  // namespace lmsview::spectrum
