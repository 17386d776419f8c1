// The virtual room's microphone path without the device: the analog stage that saturates
// softly (against the Taylor series of tanh and its limits), the float converter with and
// without clipping, and the second player's periodic noise (period, level, seed).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "room_model.h"

namespace {

constexpr double kFullScale = 32768.0;

double ceiling_of(double dbfs) { return kFullScale * std::pow(10.0, dbfs / 20.0); }

// The wire with `path`: hears x[t] played at t - 1 (delay 1 keeps play after hear).
std::vector<double> through_wire(const vroom::RoomPath& path, const std::vector<double>& x) {
  vroom::RoomPath p = path;
  p.delay = 1;
  vroom::Room room(vroom::unit_impulse(), {}, p, 1, vroom::Convolution::kDirect);
  std::vector<double> v(x.size());
  for (std::size_t t = 0; t < x.size(); ++t) {
    v[t] = room.hear_value(t);
    room.play(t, static_cast<float>(x[t]));
  }
  return v;
}

// Amplitude of harmonic k of a signal holding whole periods of `period` frames (one DFT bin).
double harmonic(const std::vector<double>& v, std::size_t first, std::size_t period,
                std::size_t periods, int k) {
  double re = 0.0, im = 0.0;
  const std::size_t n = period * periods;
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = 2.0 * std::numbers::pi * k * static_cast<double>(i) / period;
    re += v[first + i] * std::cos(phase);
    im += v[first + i] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(n);
}

std::vector<double> sine(double amplitude, std::size_t period, std::size_t frames) {
  std::vector<double> x(frames);
  for (std::size_t t = 0; t < frames; ++t)
    x[t] = amplitude * std::sin(2.0 * std::numbers::pi * static_cast<double>(t) / period);
  return x;
}

// tanh(u) = u - u^3/3 + 2u^5/15 - ...: a sine of amplitude A = r C comes out with the
// fundamental C (r - r^3/4 + ...) and the third harmonic C (r^3/12 - r^5/24 + ...), so
// H3/H1 = r^2/12 (1 - r^2/4 + O(r^4)); no even harmonic (the stage is odd).
TEST(SoftClip, SmallSineGainsTheThirdHarmonicOfTheSeries) {
  struct Case {
    double ceiling_db, r;
  };
  for (const Case c : {Case{-3.0, 0.05}, Case{-12.0, 0.1}, Case{0.0, 0.02}}) {
    vroom::RoomPath path;
    path.soft_clip = ceiling_of(c.ceiling_db);
    const std::size_t period = 64, periods = 20;
    const std::vector<double> v =
        through_wire(path, sine(c.r * path.soft_clip, period, (periods + 1) * period));
    const double h1 = harmonic(v, period, period, periods, 1);
    const double h2 = harmonic(v, period, period, periods, 2);
    const double h3 = harmonic(v, period, period, periods, 3);
    const double r2 = c.r * c.r;
    EXPECT_NEAR(h1 / path.soft_clip, c.r - c.r * r2 / 4.0, 1e-3 * c.r) << c.ceiling_db;
    EXPECT_NEAR(h3 / h1, r2 / 12.0 * (1.0 - r2 / 4.0), 2e-3 * r2 / 12.0) << c.ceiling_db;
    EXPECT_LT(h2, 1e-9 * h1) << c.ceiling_db;
  }
}

// The order in the path: the gain before the stage, the offset after it; peaks flatten
// towards the ceiling and never pass it; a sine at the ceiling's level peaks at tanh(1) of it.
TEST(SoftClip, SaturatesAtTheCeilingAfterTheGainBeforeTheOffset) {
  const double c = ceiling_of(-3.0);
  struct Case {
    const char* name;
    double gain, x, dc, expected;
  };
  const Case cases[] = {
      {"far above", 1000.0, 32767.0, 0.0, c},
      {"far below", 1000.0, -32768.0, 0.0, -c},
      {"offset after the stage", 1000.0, 32767.0, 700.0, c + 700.0},
      {"gain before the stage", c / 8192.0, 8192.0, 0.0, c * std::tanh(1.0)},
      {"silence", 5.0, 0.0, -3.0, -3.0},
  };
  for (const Case& k : cases) {
    vroom::RoomPath path;
    path.soft_clip = c;
    path.gain = k.gain;
    path.dc = k.dc;
    const std::vector<double> v = through_wire(path, std::vector<double>(4, k.x));
    EXPECT_NEAR(v[2], k.expected, 1e-9 * c) << k.name;
    EXPECT_LE(std::fabs(v[2] - k.dc), c) << k.name;
  }
}

TEST(FloatMicrophone, PassesFullScaleUnlessSetToClip) {
  struct Case {
    double value;
    bool clip;
    float expected;
  };
  for (const Case c : {Case{49152.0, false, 1.5f}, Case{49152.0, true, 1.0f},
                       Case{-65536.0, false, -2.0f}, Case{-65536.0, true, -1.0f},
                       Case{16384.0, true, 0.5f}}) {
    EXPECT_EQ(vroom::float_sample(c.value, c.clip), c.expected) << c.value << " " << c.clip;
  }
}

// The second player: exactly periodic, its RMS over a period exactly the level, heard with the
// room silent and whatever the gain (it is its own source), another seed another noise.
TEST(SecondPlayer, PeriodicNoiseAtItsLevelWithItsSeed) {
  struct Case {
    std::uint32_t period;
    double db, gain;
  };
  for (const Case c : {Case{1000, -20.0, 1.0}, Case{4801, -40.0, 0.0}, Case{7, -6.0, 20.0}}) {
    vroom::RoomPath path;
    path.gain = c.gain;
    path.player_period = c.period;
    path.player_rms = ceiling_of(c.db);
    path.player_seed = 5;
    const std::vector<double> v = through_wire(path, std::vector<double>(3 * c.period, 0.0));
    double energy = 0.0;
    for (std::size_t t = 0; t < c.period; ++t) {
      energy += v[t] * v[t];
      ASSERT_EQ(v[t], v[t + c.period]) << c.period;
      ASSERT_EQ(v[t], v[t + 2 * c.period]) << c.period;
    }
    EXPECT_NEAR(10.0 * std::log10(energy / c.period / (kFullScale * kFullScale)), c.db, 1e-9);
  }
  // Seeds: the same noise for the same seed, an uncorrelated one for another (|rho| within
  // four standard deviations of 1/sqrt(P)).
  const std::uint32_t period = 48000;
  const std::vector<double> a = vroom::player_period(period, 1.0, 2);
  const std::vector<double> b = vroom::player_period(period, 1.0, 3);
  EXPECT_EQ(a, vroom::player_period(period, 1.0, 2));
  double ab = 0.0, mean = 0.0;
  for (std::size_t t = 0; t < period; ++t) {
    ab += a[t] * b[t];
    mean += a[t];
  }
  EXPECT_LT(std::fabs(ab / period), 4.0 / std::sqrt(period));
  EXPECT_LT(std::fabs(mean / period), 4.0 / std::sqrt(period));
}

// The second player goes through the analog stage with the room's sound: a player louder than
// the ceiling is flattened to it.
TEST(SecondPlayer, SaturatesInTheAnalogStage) {
  vroom::RoomPath path;
  path.soft_clip = ceiling_of(-20.0);
  path.player_period = 500;
  path.player_rms = ceiling_of(0.0) / 4.0;
  const std::vector<double> v = through_wire(path, std::vector<double>(500, 0.0));
  const std::vector<double> p = vroom::player_period(500, path.player_rms, path.player_seed);
  for (std::size_t t = 0; t < v.size(); ++t)
    ASSERT_NEAR(v[t], path.soft_clip * std::tanh(p[t] / path.soft_clip), 1e-9 * path.soft_clip);
}

}  // namespace
