// The microphone's own converter clock: a clock difference between the loudspeaker and the
// microphone, steady and wandering, and the band-limited interpolator that reads the loop
// between its samples.
//
// Device time t counts the loudspeaker's frames. A microphone whose clock runs `ppm` parts per
// million fast takes its sample n at loudspeaker time
//   tau(n) = n - D - drift(n),   drift(n) = 1e-6 x (ppm x n + A x P / (2 pi) x (1 - cos(2 pi n / P)))
// i.e. it reads the loop at n (1 - ppm x 1e-6) with a clock rate that wanders by +-A ppm with a
// period of P frames around the mean (drift'(n) = 1e-6 (ppm + A sin(2 pi n / P))). Sign
// convention: positive ppm, a microphone faster than the loudspeaker, makes the loop delay
// grow by ppm x 1e-6 frames per frame; negative ppm makes it shrink. D, the start delay, keeps
// the microphone causal: it may read the loop only where the loudspeaker's samples exist, so a
// shrinking delay is covered by D for a limited run (last_frame()).
//
// Interpolator: windowed sinc (the ideal band-limited interpolator) truncated to 2 x kHalfWidth
// taps under a Kaiser window of beta kBeta:
//   s(tau) = sum over u in (tau - H, tau + H]: s[u] sinc(tau - u) w((tau - u) / H)
// with sin(pi (f - k)) = (-1)^k sin(pi f) (one sine per output) and the window read from a
// table by linear interpolation (8192 steps over its half). Departure from the ideal: for a
// signal whose components lie at or under kBand x rate the error is at most kErrorBound times
// the sum of the components' amplitudes (computed over fractions and frequencies: 2.1e-5 for
// the kernel, under 1e-6 more from the table); above kBand the bound fails quickly (0.2 at
// 0.48 x rate: the transition band of 64 taps). At an integer position the result is s[u]
// exactly (every other tap's sine is 0).
//
// Threads: the constructors allocate (setup); at() and drift() allocate nothing (audio thread).
#ifndef LMSVIEW_ROOM_CLOCK_H
#define LMSVIEW_ROOM_CLOCK_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vroom {

struct ClockDifference {
  double ppm = 0.0;             // mean: the microphone runs this much fast
  double wander_ppm = 0.0;      // A: amplitude of the wander around the mean, >= 0
  std::uint64_t wander_period = 0;  // P in frames; 0: no wander
  std::uint64_t start_delay = 0;    // D in frames, at least SincInterpolator::kHalfWidth
};

// drift(n) in frames (see above).
double drift_frames(const ClockDifference& c, std::uint64_t n);

class SincInterpolator {
 public:
  static constexpr int kHalfWidth = 32;  // H: taps on each side
  static constexpr double kBeta = 10.0;
  static constexpr double kBand = 0.45;  // of the rate
  static constexpr double kErrorBound = 3e-5;

  SincInterpolator();

  // s(tau) from sample(u) for u in (tau - H, tau + H] (u < 0: silence, not asked for).
  template <class Sample>
  double at(double tau, Sample sample) const;

 private:
  // w(x / H) for |x| <= H.
  double window(double x) const {
    const double r = std::fabs(x) * (static_cast<double>(kTableSteps) / kHalfWidth);
    const auto i = static_cast<std::size_t>(r);
    const double frac = r - static_cast<double>(i);
    return table_[i] + frac * (table_[i + 1] - table_[i]);
  }

  static constexpr int kTableSteps = 8192;
  std::vector<double> table_;  // w at r = i / kTableSteps, i = 0..kTableSteps (+1 guard)
};

template <class Sample>
double SincInterpolator::at(double tau, Sample sample) const {
  const double floor_tau = std::floor(tau);
  const std::int64_t u0 = static_cast<std::int64_t>(floor_tau);
  const double f = tau - floor_tau;
  if (f == 0.0) return u0 >= 0 ? sample(u0) : 0.0;
  // sinc(f - k) = sin(pi (f - k)) / (pi (f - k)) = (-1)^k sin(pi f) / (pi (f - k))
  const double s = std::sin(std::numbers::pi * f) / std::numbers::pi;
  double acc = 0.0;
  for (int k = -kHalfWidth + 1; k <= kHalfWidth; ++k) {
    const std::int64_t u = u0 + k;
    if (u < 0) continue;
    const double x = f - k;
    acc += sample(u) * ((k & 1) != 0 ? -s : s) / x * window(x);
  }
  return acc;
}

}  // namespace vroom

#endif  // LMSVIEW_ROOM_CLOCK_H
