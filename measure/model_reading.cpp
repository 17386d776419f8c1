// Reading a model: the shared peak rule, then the sub-sample latency as the maximum of the
// band-limited interpolation of the taps around the peak: f(t) = sum over |k - p| <= 16 of
// w[k] sinc(t - k) times a Hann window of half-width 17, searched on a grid of 1/1000 sample in
// (p - 1, p + 1) on the peak's sign. A parabola through three taps was the first choice; for a
// band-limited pulse it is off by up to 0.12 sample (measured on a delay of 100.3 samples), the
// interpolation by 0.02 (the same pulse, windowed otherwise). The model is cyclic, so the neighbours of tap 0 wrap round.
#include "model_reading.h"

#include <cmath>

#include "model.h"

namespace lmsview::measure {

ModelReading read_model(const std::vector<float>& w) {
  ModelReading r;
  const int64_t n = static_cast<int64_t>(w.size());
  if (n == 0) return r;
  r.latency = lmsview::peak_index(w.data(), n);
  const double b = w[static_cast<size_t>(r.latency)];
  r.peak = b;
  r.polarity = b < 0.0 ? -1 : 1;
  r.latency_fine = static_cast<double>(r.latency);
  if (n < 3 || b == 0.0) return r;
  constexpr int64_t kHalf = 16;
  auto interpolated = [&](double t) {
    double f = 0.0;
    for (int64_t k = r.latency - kHalf; k <= r.latency + kHalf; ++k) {
      const double u = t - static_cast<double>(k);
      const double sinc = u == 0.0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
      const double window = 0.5 + 0.5 * std::cos(M_PI * u / (kHalf + 1));
      f += static_cast<double>(w[static_cast<size_t>(((k % n) + n) % n)]) * sinc * window;
    }
    return r.polarity * f;
  };
  double best = interpolated(static_cast<double>(r.latency));
  for (int step = -999; step <= 999; ++step) {
    const double t = static_cast<double>(r.latency) + step / 1000.0;
    const double f = interpolated(t);
    if (f > best) {
      best = f;
      r.latency_fine = t;
    }
  }
  return r;
}

}  // namespace lmsview::measure
