// The distorting loudspeaker without the device: a sine through the oversampled non-linearity
// against the closed forms (the polynomial's DC and harmonics, hard clipping's Fourier series,
// the memoryless curve itself at a low frequency, kDelay frames later), and the products past
// the Nyquist frequency removed instead of folded back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "room_model.h"

namespace {

using vroom::OversampledShaper;

constexpr double kPi = std::numbers::pi;
constexpr double kFullScale = 32768.0;

// A sine of amplitude A (full-scale units), `cycles` in `period` frames, through the wire (one
// frame of delay) with the loudspeaker `speaker`; the microphone in full-scale units.
std::vector<double> through(const vroom::Loudspeaker& speaker, double amplitude, int cycles,
                            int period, std::size_t frames) {
  vroom::RoomPath path;
  path.delay = 1;
  path.speaker = speaker;
  vroom::Room room(vroom::unit_impulse(), {}, path, 1, vroom::Convolution::kDirect);
  std::vector<double> v(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    v[n] = room.hear_value(n) / kFullScale;
    room.play(n, static_cast<float>(kFullScale * amplitude *
                                    std::sin(2.0 * kPi * cycles * static_cast<double>(n) / period)));
  }
  return v;
}

// Amplitude at `cycles` per `period` frames over whole periods from `first` (DC: the mean).
double bin(const std::vector<double>& v, std::size_t first, int period, double cycles) {
  const std::size_t n = v.size() - first - (v.size() - first) % static_cast<std::size_t>(period);
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = 2.0 * kPi * cycles * static_cast<double>(i) / period;
    re += v[first + i] * std::cos(phase);
    im += v[first + i] * std::sin(phase);
  }
  return (cycles == 0.0 ? 1.0 : 2.0) * std::hypot(re, im) / static_cast<double>(n);
}

constexpr std::size_t kSettled = 400;  // past the filters' start

// x + a2 x^2 + a3 x^3 for x = A sin: DC a2 A^2/2, H1 A + 3 a3 A^3/4, H2 a2 A^2/2, H3 a3 A^3/4,
// nothing above; exact for a polynomial, at every frequency whose products stay under 0.45 x
// rate.
TEST(DistortingLoudspeaker, PolynomialGivesItsClosedFormHarmonics) {
  struct Case {
    double a2, a3, amplitude;
    int cycles, period;
  };
  for (const Case c : {Case{0.1, 0.0, 0.5, 1, 64}, Case{0.0, 0.2, 0.5, 1, 64},
                       Case{-0.05, 0.3, 0.25, 1, 100}, Case{0.2, -0.1, 0.7, 3, 20},
                       Case{0.05, 0.05, 0.9, 7, 50}}) {
    const std::vector<double> v =
        through({c.a2, c.a3, 0.0}, c.amplitude, c.cycles, c.period, kSettled + 40 * c.period);
    const double a = c.amplitude, tol = 1e-4 * a;
    EXPECT_NEAR(bin(v, kSettled, c.period, 0), std::fabs(c.a2) * a * a / 2.0, tol) << c.a2;
    EXPECT_NEAR(bin(v, kSettled, c.period, c.cycles), a + 3.0 * c.a3 * a * a * a / 4.0, tol);
    EXPECT_NEAR(bin(v, kSettled, c.period, 2 * c.cycles), std::fabs(c.a2) * a * a / 2.0, tol);
    EXPECT_NEAR(bin(v, kSettled, c.period, 3 * c.cycles), std::fabs(c.a3) * a * a * a / 4.0, tol);
    EXPECT_NEAR(bin(v, kSettled, c.period, 4 * c.cycles), 0.0, tol);
  }
}

// A sine at 0.3 x rate: the third harmonic (0.9 x rate) and the second (0.6) lie past the
// Nyquist frequency and are gone; sampled at the rate they would fold to 0.1 and 0.4 x rate
// at full amplitude (a3 A^3/4, a2 A^2/2). The fundamental and the DC stay.
TEST(DistortingLoudspeaker, ProductsPastNyquistDoNotFoldBack) {
  const double a2 = 0.2, a3 = 0.3, amplitude = 0.6;
  const int period = 10, cycles = 3;
  const std::vector<double> v = through({a2, a3, 0.0}, amplitude, cycles, period, 20000);
  const double third = a3 * amplitude * amplitude * amplitude / 4.0;
  const double second = a2 * amplitude * amplitude / 2.0;
  EXPECT_LT(bin(v, kSettled, period, 1), 1e-4 * third) << "the third harmonic folded to 0.1";
  EXPECT_LT(bin(v, kSettled, period, 4), 1e-4 * second) << "the second harmonic folded to 0.4";
  EXPECT_NEAR(bin(v, kSettled, period, 0), second, 1e-4 * amplitude);
  EXPECT_NEAR(bin(v, kSettled, period, cycles), amplitude + 3.0 * third, 1e-4 * amplitude);
}

// A sine of amplitude A clipped at L = A sin(alpha): odd harmonics only,
//   b_k = (4/pi) [ (A/2) (sin((k-1) alpha)/(k-1) - sin((k+1) alpha)/(k+1)) + (L/k) cos(k alpha) ]
// (the first term alpha for k = 1).
TEST(DistortingLoudspeaker, HardClippingGivesTheFourierSeries) {
  for (const double alpha : {kPi / 6.0, kPi / 3.0}) {
    const double amplitude = 0.9, level = amplitude * std::sin(alpha);
    const int period = 480;
    const std::vector<double> v = through({0.0, 0.0, level}, amplitude, 1, period, kSettled + 20 * period);
    for (int k = 1; k <= 11; ++k) {
      double expected = 0.0;
      if (k % 2 == 1) {
        const double first = k == 1 ? alpha : std::sin((k - 1) * alpha) / (k - 1);
        expected = 4.0 / kPi *
                   (amplitude / 2.0 * (first - std::sin((k + 1) * alpha) / (k + 1)) +
                    level / k * std::cos(k * alpha));
      }
      EXPECT_NEAR(bin(v, kSettled, period, k), std::fabs(expected), 1e-4 * amplitude)
          << "alpha " << alpha << ", harmonic " << k;
    }
  }
}

// At a low frequency every product lies in the band: the microphone hears the memoryless
// curve itself, P(clip(x)), kDelay frames (and the wire's one) after it was played.
TEST(DistortingLoudspeaker, LowFrequenciesFollowTheCurveKDelayFramesLater) {
  const vroom::Loudspeaker speaker{0.1, -0.2, 0.8};
  const double amplitude = 0.95;
  const int period = 2000;
  const std::vector<double> v = through(speaker, amplitude, 1, period, 3 * period);
  const std::size_t delay = OversampledShaper::kDelay + 1;
  double worst = 0.0;
  for (std::size_t n = kSettled; n < v.size(); ++n) {
    const double x = amplitude * std::sin(2.0 * kPi * static_cast<double>(n - delay) / period);
    const double c = std::fmax(-speaker.clip, std::fmin(speaker.clip, x));
    worst = std::fmax(worst, std::fabs(v[n] - (c + speaker.a2 * c * c + speaker.a3 * c * c * c)));
  }
  // The clipped corners carry harmonics up to the band's edge, which the band-limited curve
  // rounds a little (4e-5 seen); one frame off would be 3e-3.
  EXPECT_LT(worst, 2e-4);
}

}  // namespace
