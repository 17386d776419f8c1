// The Kaiser window, for the band-limited (windowed-sinc) interpolators of the sub-sample peak
// and of the virtual room's clock and loudspeaker: one home for it and its Bessel function.
#pragma once

#include <cmath>

namespace lmsview {

// The modified Bessel function I0 by its power series, sum of ((x/2)^k / k!)^2: for the
// windows' arguments (x up to about 20) the terms fall below 1e-17 of the sum within 40
// (std::cyl_bessel_i gives the same to the last bit or two, several times slower, and the
// peak search calls this thousands of times).
inline double bessel_i0(double x) {
  const double q = x * x / 4.0;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 40 && term > 1e-17 * sum; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// The Kaiser window of shape beta at x in [-1, 1]: 1 in the middle, 1 / I0(beta) at the
// edges, 0 outside.
inline double kaiser_window(double beta, double x) {
  const double r = 1.0 - x * x;
  if (r <= 0.0) return 0.0;
  return bessel_i0(beta * std::sqrt(r)) / bessel_i0(beta);
}

}  // namespace lmsview
