// Band-limited interpolation around the peak tap and its maximum: see subsample_peak.h.
#include "subsample_peak.h"

#include <cmath>
#include <numbers>

namespace lmsview {

namespace {

constexpr double kKaiserBeta = 8.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// The modified Bessel function I0 by its power series, sum of ((x/2)^k / k!)^2: for x up to
// kKaiserBeta the terms fall below 1e-17 of the sum within 30 (std::cyl_bessel_i gives the same
// to the last bit or two, several times slower, and the search calls this thousands of times).
double bessel_i0(double x) {
  const double q = x * x / 4.0;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 40 && term > 1e-17 * sum; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Kaiser window over [-1, 1].
double kaiser(double x) {
  static const double norm = bessel_i0(kKaiserBeta);
  const double r = 1.0 - x * x;
  if (r <= 0.0) return 0.0;
  return bessel_i0(kKaiserBeta * std::sqrt(r)) / norm;
}

}  // namespace

double band_limited_value(std::span<const float> w, double t, Ends ends) {
  const auto n = static_cast<int64_t>(w.size());
  if (n == 0) return 0.0;
  const int64_t lo = static_cast<int64_t>(std::ceil(t)) - kInterpolationHalfWidth;
  const int64_t hi = static_cast<int64_t>(std::floor(t)) + kInterpolationHalfWidth;
  double sum = 0.0;
  for (int64_t k = lo; k <= hi; ++k) {
    int64_t i = k;
    if (ends == Ends::kWrap) {
      i = ((k % n) + n) % n;
    } else if (k < 0 || k >= n) {
      continue;
    }
    const double x = t - static_cast<double>(k);
    sum += static_cast<double>(w[static_cast<size_t>(i)]) * sinc(x) *
           kaiser(x / static_cast<double>(kInterpolationHalfWidth + 1));
  }
  return sum;
}

SubSamplePeak subsample_peak(std::span<const float> w, int64_t peak_index, Ends ends) {
  const auto p = static_cast<double>(peak_index);
  const float tap = w[static_cast<size_t>(peak_index)];
  if (tap == 0.0f) return {p, 0.0};
  const double sign = tap < 0.0f ? -1.0 : 1.0;
  const auto height = [&](double t) { return sign * band_limited_value(w, t, ends); };

  constexpr int kSteps = 32;
  double best_t = p;
  double best = height(p);
  for (int s = -kSteps; s <= kSteps; ++s) {
    const double t = p + static_cast<double>(s) / kSteps;
    const double h = height(t);
    if (h > best) {
      best = h;
      best_t = t;
    }
  }
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  double a = best_t - 1.0 / kSteps;
  double b = best_t + 1.0 / kSteps;
  double c = b - ratio * (b - a);
  double d = a + ratio * (b - a);
  double hc = height(c);
  double hd = height(d);
  while (b - a > 1e-6) {
    if (hc > hd) {
      b = d;
      d = c;
      hd = hc;
      c = b - ratio * (b - a);
      hc = height(c);
    } else {
      a = c;
      c = d;
      hc = hd;
      d = a + ratio * (b - a);
      hd = height(d);
    }
  }
  double t = (a + b) / 2.0;
  if (height(t) <= best) t = best_t;  // never worse than the grid
  return {t, band_limited_value(w, t, ends)};
}

}  // namespace lmsview
