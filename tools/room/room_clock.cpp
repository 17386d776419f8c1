// The microphone's clock difference and its band-limited interpolator: see room_clock.h.
#include "room_clock.h"

namespace vroom {

namespace {

// The modified Bessel function of the first kind, order 0, by its power series (converges for
// every argument; 60 terms are far more than the window's arguments up to kBeta need).
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60; ++k) {
    const double half = x / (2.0 * k);
    term *= half * half;
    sum += term;
  }
  return sum;
}

}  // namespace

double drift_frames(const ClockDifference& c, std::uint64_t n) {
  const double t = static_cast<double>(n);
  double frames = c.ppm * t;
  if (c.wander_period != 0) {
    const double p = static_cast<double>(c.wander_period);
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(n % c.wander_period) / p;
    frames += c.wander_ppm * p / (2.0 * std::numbers::pi) * (1.0 - std::cos(phase));
  }
  return 1e-6 * frames;
}

SincInterpolator::SincInterpolator() : table_(kTableSteps + 2, 0.0) {
  const double norm = bessel_i0(kBeta);
  for (int i = 0; i <= kTableSteps; ++i) {
    const double r = static_cast<double>(i) / kTableSteps;
    table_[static_cast<std::size_t>(i)] = bessel_i0(kBeta * std::sqrt(1.0 - r * r)) / norm;
  }
  table_[kTableSteps + 1] = table_[kTableSteps];  // |x| = H exactly reads one past the end
}

}  // namespace vroom
