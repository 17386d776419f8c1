// The microphone's own clock without the device: a sine played through the wire comes back at
// the microphone's times tau(n) = n - D - drift(n) (the closed form of room_clock.h: a steady
// difference and a sinusoidal wander of the clock rate), within the interpolator's stated bound
// for every frequency up to its band; exact at integer positions; and the device's last frame
// is where the start delay stops covering a shrinking loop delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "room_model.h"

namespace {

using vroom::SincInterpolator;

constexpr double kPi = std::numbers::pi;

// drift(n) = 1e-6 x integral over [0, n] of (ppm + A sin(2 pi s / P)) ds
double drift(double ppm, double wander, double period, double n) {
  double d = ppm * n;
  if (period > 0.0) d += wander * period / (2.0 * kPi) * (1.0 - std::cos(2.0 * kPi * n / period));
  return 1e-6 * d;
}

struct ClockCase {
  const char* name;
  double ppm, wander;
  std::uint64_t period, start_delay;
  double cycles;  // sine frequency, of the rate
};

class MicrophoneClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(MicrophoneClock, HearsTheSineAtItsOwnTimesWithinTheBound) {
  const ClockCase& c = GetParam();
  const std::uint64_t frames = 120000;
  const double amplitude = 10000.0, phase = 0.3;
  vroom::RoomPath path;
  path.delay = 1;
  path.clock = {c.ppm, c.wander, c.period, c.start_delay};
  vroom::Room room(vroom::unit_impulse(), {}, path, 1, vroom::Convolution::kDirect);
  ASSERT_TRUE(room.last_frame() == 0 || room.last_frame() > frames) << c.name;
  double worst = 0.0;
  std::uint64_t worst_at = 0;
  for (std::uint64_t n = 0; n < frames; ++n) {
    const double heard = room.hear_value(n);
    room.play(n, static_cast<float>(amplitude * std::sin(2.0 * kPi * c.cycles * n + phase)));
    // The loudspeaker's time the microphone reads, less the wire's one frame of delay; once
    // the whole window lies in the sine.
    const double s = static_cast<double>(n) - static_cast<double>(c.start_delay) -
                     drift(c.ppm, c.wander, static_cast<double>(c.period), n) - 1.0;
    if (s < SincInterpolator::kHalfWidth + 1) continue;
    const double error = std::fabs(heard - amplitude * std::sin(2.0 * kPi * c.cycles * s + phase));
    if (error > worst) worst = error, worst_at = n;
  }
  EXPECT_LE(worst, SincInterpolator::kErrorBound * amplitude)
      << c.name << ": worst at frame " << worst_at;
}

INSTANTIATE_TEST_SUITE_P(
    Drifts, MicrophoneClock,
    ::testing::Values(ClockCase{"plus_20_ppm", 20.0, 0.0, 0, 32, 0.1},
                      ClockCase{"minus_20_ppm", -20.0, 0.0, 0, 40, 0.3},
                      ClockCase{"plus_100_ppm_at_the_band_edge", 100.0, 0.0, 0, 32, 0.45},
                      ClockCase{"minus_100_ppm_low", -100.0, 0.0, 0, 50, 0.003},
                      ClockCase{"plus_1000_ppm", 1000.0, 0.0, 0, 32, 0.37},
                      ClockCase{"minus_1000_ppm", -1000.0, 0.0, 0, 160, 0.45},
                      ClockCase{"wander_2_around_20", 20.0, 2.0, 30000, 32, 0.2},
                      ClockCase{"wander_500_around_0", 0.0, 500.0, 50000, 32, 0.41},
                      ClockCase{"wander_300_around_minus_100", -100.0, 300.0, 20000, 60, 0.25}),
    [](const auto& p) { return p.param.name; });

// No difference but a start delay: the microphone hears the loudspeaker's samples themselves.
TEST(MicrophoneClock, IntegerPositionsAreExact) {
  vroom::RoomPath path;
  path.delay = 1;
  path.clock.start_delay = 40;
  vroom::Room room(vroom::unit_impulse(), {}, path, 1, vroom::Convolution::kDirect);
  EXPECT_EQ(room.last_frame(), 0u);
  std::vector<float> x(3000);
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double heard = room.hear_value(n);
    x[n] = static_cast<float>(std::sin(0.01 * n * n));  // a chirp up to the Nyquist frequency
    room.play(n, x[n]);
    ASSERT_EQ(heard, n >= 41 ? x[n - 41] : 0.0f) << n;
  }
}

// A shrinking loop delay: the start delay D covers it while D + drift(n) >= H, i.e. up to
// frame (D - H) / (-ppm x 1e-6); the room says so, and past it the window reaches loudspeaker
// samples not yet played (20000 frames later, 20 taps of it: the error far above the bound).
TEST(MicrophoneClock, LastFrameIsWhereTheStartDelayRunsOut) {
  const double ppm = -1000.0;
  const std::uint64_t start_delay = 132;
  vroom::RoomPath path;
  path.delay = 1;
  path.clock = {ppm, 0.0, 0, start_delay};
  vroom::Room room(vroom::unit_impulse(), {}, path, 1, vroom::Convolution::kDirect);
  const std::uint64_t last = 100000;  // (132 - 32) / 1e-3
  EXPECT_NEAR(static_cast<double>(room.last_frame()), static_cast<double>(last), 1.0);
  const double amplitude = 10000.0, cycles = 0.2;
  double worst_before = 0.0, worst_after = 0.0;
  for (std::uint64_t n = 0; n < last + 21000; ++n) {
    const double heard = room.hear_value(n);
    room.play(n, static_cast<float>(amplitude * std::sin(2.0 * kPi * cycles * n)));
    const double s = static_cast<double>(n) - start_delay - drift(ppm, 0.0, 0.0, n) - 1.0;
    if (s < SincInterpolator::kHalfWidth + 1) continue;
    const double error = std::fabs(heard - amplitude * std::sin(2.0 * kPi * cycles * s));
    if (n <= room.last_frame()) worst_before = std::max(worst_before, error);
    if (n >= last + 20000) worst_after = std::max(worst_after, error);
  }
  EXPECT_LE(worst_before, SincInterpolator::kErrorBound * amplitude);
  EXPECT_GT(worst_after, 100.0 * SincInterpolator::kErrorBound * amplitude);
}

}  // namespace
