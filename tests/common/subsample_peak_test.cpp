// The sub-sample peak (common/subsample_peak.h) against pulses whose true delay is known: a
// pulse band-limited to 0.45 of the rate, g(t) = 0.9 sinc(0.9 t) under a wide Kaiser window,
// sampled at n - D. Its spectrum ends below half the rate, so its band-limited rebuild peaks
// at D exactly: the estimate's own error is the distance from D.
// - clean, at fractions across a tap, either sign, at a model's start (wrapping) and in a file:
//   within 1e-4 tap (a Hann window of 16 taps, the earlier estimate, was off by 0.0016);
// - in white noise 20, 40 and 60 dB under the peak: the rms error against the closed form of
//   what the noise leaves, sqrt(3) / (pi 0.9^2) sigma / A = 0.68 sigma / A.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "model.h"
#include "subsample_peak.h"

namespace lmsview {
namespace {

constexpr double kBand = 0.9;    // of the rate, both sides: 0.45 each
constexpr double kSpan = 300.0;  // the pulse's half-width in taps

double pulse(double u) {
  const double x = std::numbers::pi * kBand * u;
  const double sinc = u == 0.0 ? 1.0 : std::sin(x) / x;
  const double r = 1.0 - (u / kSpan) * (u / kSpan);
  const double window = r <= 0.0 ? 0.0 : std::cyl_bessel_i(0.0, 8.0 * std::sqrt(r)) / std::cyl_bessel_i(0.0, 8.0);
  return kBand * sinc * window;
}

// n taps of gain * g(k - delay); cyclic: the pulse's parts beyond either end come round.
std::vector<float> delayed_pulse(int64_t n, double delay, double gain, bool cyclic) {
  std::vector<float> w(static_cast<size_t>(n), 0.0f);
  for (int64_t k = 0; k < n; ++k) {
    double v = gain * pulse(static_cast<double>(k) - delay);
    if (cyclic) v += gain * (pulse(static_cast<double>(k + n) - delay) + pulse(static_cast<double>(k - n) - delay));
    w[static_cast<size_t>(k)] = static_cast<float>(v);
  }
  return w;
}

double estimate(const std::vector<float>& w, Ends ends) {
  return subsample_peak(w, peak_index(w.data(), static_cast<int64_t>(w.size())), ends).position;
}

TEST(SubSamplePeak, FindsABandLimitedPulseWithinATenThousandthOfATap) {
  struct Case {
    const char* name;
    int64_t taps;
    double whole;  // the delay's whole taps
    double gain;
    Ends ends;
  };
  const Case cases[] = {
      {"file", 2000, 1000, 1.0, Ends::kZero},
      {"file, inverted", 2000, 1000, -0.25, Ends::kZero},
      {"model, the pulse at its start", 1024, 0, 1.0, Ends::kWrap},
      {"model, the pulse at its end", 1024, 1023, -1.0, Ends::kWrap},
  };
  for (const Case& c : cases) {
    for (double fraction = 0.0; fraction < 0.999; fraction += 0.05) {
      const double delay = c.whole + fraction + 0.0123;
      const std::vector<float> w = delayed_pulse(c.taps, delay, c.gain, c.ends == Ends::kWrap);
      double expected = delay;
      if (expected >= static_cast<double>(c.taps) - 0.5) expected -= static_cast<double>(c.taps);
      double got = estimate(w, c.ends);
      if (got - expected > c.taps / 2) got -= static_cast<double>(c.taps);
      EXPECT_NEAR(got, expected, 1e-4) << c.name << ", delay " << delay;
    }
  }
  // A pulse on a tap stays exactly there, whatever its sign.
  std::vector<float> w(64, 0.0f);
  w[10] = -0.5f;
  EXPECT_EQ(subsample_peak(w, 10, Ends::kZero).position, 10.0);
  EXPECT_EQ(subsample_peak(w, 10, Ends::kZero).value, -0.5);
}

TEST(SubSamplePeak, NoiseMovesItByWhatTheNoiseBoundSays) {
  std::mt19937_64 rng(25);
  std::normal_distribution<double> gauss;
  const double bound_per_sigma = std::sqrt(3.0) / (std::numbers::pi * kBand * kBand);
  std::printf("snr_db  rms_error  max_error  bound(rms)\n");
  for (const double snr_db : {60.0, 40.0, 20.0}) {
    const double sigma = kBand * std::pow(10.0, -snr_db / 20.0);  // re the peak, kBand
    double sum_sq = 0.0, worst = 0.0;
    int count = 0;
    for (int trial = 0; trial < 10; ++trial) {
      for (int f = 0; f < 20; ++f) {
        const double delay = 400.0 + f / 20.0 + 0.0123;
        std::vector<float> w = delayed_pulse(800, delay, 1.0, false);
        for (float& v : w) v += static_cast<float>(sigma * gauss(rng));
        const double e = estimate(w, Ends::kZero) - delay;
        sum_sq += e * e;
        worst = std::max(worst, std::fabs(e));
        ++count;
      }
    }
    const double rms = std::sqrt(sum_sq / count);
    const double bound = bound_per_sigma * sigma / kBand;
    std::printf("%6.0f  %9.5f  %9.5f  %9.5f\n", snr_db, rms, worst, bound);
    // 200 draws give the rms within about 10 % of its true value; the estimate is linear in
    // the noise at 40 and 60 dB, and at 20 dB the curvature of the lobe already shows.
    EXPECT_GT(rms, 0.75 * bound) << snr_db << " dB: better than the noise allows";
    EXPECT_LT(rms, (snr_db > 30 ? 1.25 : 1.5) * bound) << snr_db << " dB";
  }
}

}  // namespace
}  // namespace lmsview
