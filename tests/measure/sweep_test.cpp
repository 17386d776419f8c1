// The exponential sweep and its deconvolution, in memory, against closed forms:
// - the sweep's samples, level and timing (the phase law written out here anew), the window
//   rule and the advances dt_k = T ln k / ln(f2 / f1);
// - the latency of a fractional delay, the sweep delayed analytically (exact to the sample's
//   fraction: no interpolator of ours in the reference);
// - a sine of amplitude A through y = x + a2 x^2 + a3 x^3 in front of a pure delay and of a
//   reverberant room (T60 0.3 s): harmonic 2 at a2 A / 2 and 3 at a3 A^2 / 4 relative to the
//   fundamental (a3's own share of the fundamental, 3 a3 A^2 / 4, divided out: exact for a cubic);
// - a hard-clipped sine: its odd harmonics from the clipped sine's Fourier series (integrated
//   here numerically), its even harmonics under the noise;
// - a linear loop gives no harmonic at all (the negative control);
// - a loop longer than the response's window found;
// - the recorder: periods averaged, a drop-out left out, a path change said and the average
//   restarted from it; a flagged sweep kept when nothing was lost (checked against another
//   sweep, or alone by its bands' latencies) and left out when frames were made up, dropped or
//   replaced by silence in the loop;
// - the user's settings refused with a reason; the table's CSV and JSON;
// - two clocks: sweeps heard through a microphone on its own clock, written out in closed form
//   at the warped instants: the clock difference read within a stated tolerance, the corrected
//   response's peak and sub-sample latency as one clock's, the harmonics' closed forms kept,
//   repeated sweeps no path change but a jump still one, one clock left uncorrected.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "clock_ppm.h"
#include "model_reading.h"
#include "sweep.h"
#include "sweep_clock.h"
#include "sweep_recorder.h"

namespace lmsview::measure {
namespace {

constexpr double kPi = std::numbers::pi;

// The sweep as a function of continuous time (the fades included), written from the phase law:
// x(t) = A w(t) sin(2 pi f1 L (e^(t/L) - 1)), L = T / ln(f2/f1), A = sqrt(2) 10^(level/20).
// `harmonic` k gives sin(k phi) instead (w and A as for the fundamental).
double sweep_at(const SweepSettings& s, double t, int harmonic = 1) {
  const double big_t = s.seconds;
  if (t < 0.0 || t >= big_t) return 0.0;
  const double big_l = big_t / std::log(s.end_hz / s.start_hz);
  const double fade = big_l * std::log(2.0) / 12.0;
  double w = 1.0;
  if (t < fade) w = 0.5 - 0.5 * std::cos(kPi * t / fade);
  if (big_t - t < fade) w = std::min(w, 0.5 - 0.5 * std::cos(kPi * (big_t - t) / fade));
  const double phi = 2.0 * kPi * s.start_hz * big_l * (std::exp(t / big_l) - 1.0);
  return std::sqrt(2.0) * std::pow(10.0, s.level_dbfs / 20.0) * w * std::sin(harmonic * phi);
}

double frequency_at(const SweepSettings& s, double t) {
  return s.start_hz * std::exp(t * std::log(s.end_hz / s.start_hz) / s.seconds);
}

ExponentialSweep make_sweep(int64_t rate, double f1, double f2, double response_s) {
  SweepSettings s;
  s.rate = rate;
  s.start_hz = f1;
  s.end_hz = f2;
  s.response_s = response_s;
  EXPECT_EQ(resolve_sweep(s), "");
  return ExponentialSweep(s);
}

// Cyclic convolution of d with the room h (both made P long), through FFTW.
std::vector<double> through_room(const std::vector<double>& d, const std::vector<double>& h) {
  const int n = static_cast<int>(d.size());
  std::vector<double> a(d), b(static_cast<size_t>(n), 0.0), out(static_cast<size_t>(n));
  std::copy(h.begin(), h.end(), b.begin());
  std::vector<std::complex<double>> fa(static_cast<size_t>(n / 2 + 1)), fb(fa.size());
  auto* pa = fftw_plan_dft_r2c_1d(n, a.data(), reinterpret_cast<fftw_complex*>(fa.data()), FFTW_ESTIMATE);
  auto* pb = fftw_plan_dft_r2c_1d(n, b.data(), reinterpret_cast<fftw_complex*>(fb.data()), FFTW_ESTIMATE);
  fftw_execute(pa);
  fftw_execute(pb);
  for (size_t i = 0; i < fa.size(); ++i) fa[i] *= fb[i] / static_cast<double>(n);
  auto* pc = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(fa.data()), out.data(), FFTW_ESTIMATE);
  fftw_execute(pc);
  fftw_destroy_plan(pa);
  fftw_destroy_plan(pb);
  fftw_destroy_plan(pc);
  return out;
}

void add_noise(std::vector<double>& d, double rms_dbfs, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, std::pow(10.0, rms_dbfs / 20.0));
  for (double& v : d) v += g(gen);
}

// A room: a direct sound of 1 at `delay` frames and an exponentially decaying diffuse tail
// (T60 `t60` s, white, -6 dB of the direct sound's energy) from 5 ms on; t60 0: a pure delay.
std::vector<double> room(int64_t rate, int64_t delay, double t60, int64_t taps) {
  std::vector<double> h(static_cast<size_t>(taps), 0.0);
  h[static_cast<size_t>(delay)] = 1.0;
  if (t60 > 0.0) {
    std::mt19937 gen(7);
    std::normal_distribution<double> g(0.0, 1.0);
    const double decay = std::log(1000.0) / (t60 * static_cast<double>(rate));  // amplitude
    const int64_t start = delay + rate / 200;
    std::vector<double> tail(static_cast<size_t>(taps - start));
    double energy = 0.0;
    for (size_t i = 0; i < tail.size(); ++i) {
      tail[i] = g(gen) * std::exp(-decay * static_cast<double>(i));
      energy += tail[i] * tail[i];
    }
    for (size_t i = 0; i < tail.size(); ++i) h[static_cast<size_t>(start) + i] = tail[i] * std::sqrt(0.25 / energy);
  }
  return h;
}

TEST(Sweep, SamplesTimingAndTheWindowRule) {
  // The defaults at 48 kHz: 20 Hz to 21.6 kHz, R = 0.5 s: T >= 0.5 ln(1080) / ln(1.25) = 15.65 s.
  SweepSettings s;
  s.rate = 48000;
  ASSERT_EQ(resolve_sweep(s), "");
  EXPECT_DOUBLE_EQ(s.end_hz, 21600.0);
  // Synchronised: the next whole multiple of ln(1080) / 20 s (f1 L whole): 45 of them, 15.71 s.
  EXPECT_NEAR(s.seconds, 45.0 * std::log(1080.0) / 20.0, 1e-9);
  EXPECT_NEAR(shortest_sweep(20.0, 21600.0, 0.5), 0.5 * std::log(1080.0) / std::log(1.25), 1e-12);
  // At 5 s harmonics 4 and 5 arrive 5 ln(5/4) / ln(1080) = 0.16 s apart (the case the rule avoids).
  EXPECT_NEAR(harmonic_advance(5.0, 20.0, 21600.0, 5) - harmonic_advance(5.0, 20.0, 21600.0, 4), 0.1597, 5e-4);
  const ExponentialSweep sweep(s);
  EXPECT_EQ(sweep.sweep_frames(), std::llround(s.seconds * 48000.0));
  // Harmonic windows: dt_k - dt_(k+1) >= R for k = 2..4; the silence holds dt_5 + R.
  for (int k = 2; k < kHighestHarmonic; ++k) {
    EXPECT_GE(sweep.advance_frames(k + 1) - sweep.advance_frames(k), 0.5 * 48000) << k;
  }
  EXPECT_GE(sweep.period_frames() - sweep.sweep_frames(), sweep.advance_frames(5) + 0.5 * 48000);
  // The samples: the phase law, and silence after the sweep.
  double energy = 0.0;
  int64_t counted = 0;
  for (int64_t n = 0; n < sweep.period_frames(); n += 997) {
    const double t = static_cast<double>(n) / 48000.0;
    ASSERT_NEAR(sweep.period()[static_cast<size_t>(n)], sweep_at(s, t), 2e-7) << n;
  }
  // The RMS between the fades is the level asked (-20 dBFS); the peak 3.01 dB over it.
  for (int64_t n = 48000; n < 15 * 48000; ++n) {
    energy += std::pow(sweep.period()[static_cast<size_t>(n)], 2);
    ++counted;
  }
  EXPECT_NEAR(10.0 * std::log10(energy / static_cast<double>(counted)), -20.0, 0.01);
  EXPECT_NEAR(20.0 * std::log10(sweep.peak()), -20.0 + 10.0 * std::log10(2.0), 0.01);
}

TEST(Sweep, SettingsRefusedWithAReason) {
  struct Case {
    double f1, f2, seconds, response;
    int64_t repeats;
    const char* said;
  } cases[] = {
      {0.5, 0.0, 0.0, 0.5, 1, "--sweep-start must be 1 Hz or more"},
      {20.0, 23900.0, 0.0, 0.5, 1, "too close to the Nyquist"},
      {1000.0, 1200.0, 0.0, 0.5, 1, "at least half an octave"},
      {20.0, 20000.0, 5.0, 0.5, 1, "harmonics 4 and 5 would overlap"},
      {20.0, 20000.0, 0.0, 0.5, 0, "--sweeps must be"},
      {20.0, 20000.0, 0.0, 6.0, 1, "at most 8388608 (memory"},
  };
  for (const Case& c : cases) {
    SweepSettings s;
    s.rate = 48000;
    s.start_hz = c.f1;
    s.end_hz = c.f2;
    s.seconds = c.seconds;
    s.response_s = c.response;
    s.repeats = c.repeats;
    EXPECT_NE(resolve_sweep(s).find(c.said), std::string::npos) << c.said << ": " << resolve_sweep(s);
  }
}

// A delay of a fraction of a sample, the sweep delayed analytically: the linear response's
// sub-sample peak gives it to a hundredth of a sample, the sweep's own group delay (seconds of
// it) fully undone.
TEST(Sweep, LatencyOfAFractionalDelay) {
  for (int64_t rate : {44100, 48000}) {
    for (double delay : {0.0, 37.0, 100.25, 1000.6}) {
      const ExponentialSweep sweep = make_sweep(rate, 50.0, 0.45 * static_cast<double>(rate), 0.1);
      std::vector<double> d(static_cast<size_t>(sweep.period_frames()));
      for (size_t n = 0; n < d.size(); ++n) {
        d[n] = sweep_at(sweep.settings(), (static_cast<double>(n) - delay) / static_cast<double>(rate));
      }
      const SweepResponse r = deconvolve(sweep, d);
      const ModelReading& m = r.reading;
      EXPECT_EQ(m.latency, static_cast<int64_t>(std::llround(delay))) << rate << " " << delay;
      EXPECT_NEAR(m.latency_fine, delay, 0.01) << rate << " " << delay;
      EXPECT_EQ(m.latency, read_model(r.linear).latency);
    }
  }
}

// A loop longer than the response's window (R = 0.1 s, the sound 0.15 s late): its peak is
// found past the window, where a loop that fits leaves only noise.
TEST(Sweep, LoopLongerThanTheWindowFound) {
  for (double delay : {300.0, 7200.4}) {
    const ExponentialSweep sweep = make_sweep(48000, 50.0, 21600.0, 0.1);
    std::vector<double> d(static_cast<size_t>(sweep.period_frames()));
    for (size_t n = 0; n < d.size(); ++n) d[n] = sweep_at(sweep.settings(), (static_cast<double>(n) - delay) / 48000.0);
    const SweepResponse r = deconvolve(sweep, d);
    EXPECT_EQ(r.loop_peak, std::llround(delay)) << delay;
    EXPECT_EQ(r.loop_peak >= sweep.response_taps(), delay > 4800.0) << delay;
  }
}

struct Checked {
  int bands = 0;
  double worst_db = 0.0;
};

// Harmonic k of every band standing 30 dB over its noise, against `want_db`.
Checked check_harmonic(const Distortion& dist, int k, double want_db) {
  Checked c;
  for (const DistortionBand& b : dist.bands) {
    if (std::isnan(b.harmonic[k]) || power_db(b.harmonic[k]) - power_db(b.noise[k]) < 30.0) continue;
    ++c.bands;
    const double err = power_db(b.harmonic[k]) - want_db;
    if (std::fabs(err) > std::fabs(c.worst_db)) c.worst_db = err;
  }
  return c;
}

// y = x + a2 x^2 + a3 x^3 in front of the room, noise at -100 dBFS; the sweep 50 Hz to 7 kHz so
// that harmonic 3 stays under the Nyquist frequency without an oversampler in the test.
TEST(Sweep, PolynomialHarmonicsAgainstTheClosedForm) {
  struct Case {
    int64_t rate;
    double a2, a3, t60;
  } cases[] = {
      {48000, 0.5, 1.0, 0.0},
      {44100, 0.5, 1.0, 0.3},
      {48000, 0.1, 4.0, 0.3},
      {44100, 0.0, 0.0, 0.3},  // linear: the negative control
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, a2 " << c.a2 << ", a3 " << c.a3 << ", T60 " << c.t60);
    const ExponentialSweep sweep = make_sweep(c.rate, 50.0, 7000.0, 0.4);
    const auto taps = static_cast<int64_t>(0.4 * static_cast<double>(c.rate));
    std::vector<double> d(static_cast<size_t>(sweep.period_frames()));
    for (size_t n = 0; n < d.size(); ++n) {
      const double x = sweep.period()[n];
      d[n] = x + c.a2 * x * x + c.a3 * x * x * x;
    }
    d = through_room(d, room(c.rate, 300, c.t60, taps));
    add_noise(d, -100.0, 3);
    const Distortion dist = distortion(sweep, deconvolve(sweep, d));
    const double a = std::sqrt(2.0) * 0.1;  // -20 dBFS RMS
    const double fundamental = 1.0 + 0.75 * c.a3 * a * a;
    if (c.a2 == 0.0 && c.a3 == 0.0) {
      for (const DistortionBand& b : dist.bands) {
        EXPECT_TRUE(std::isnan(b.thd)) << b.frequency_hz << " Hz: THD " << power_db(b.thd) << " dB";
      }
      continue;
    }
    const Checked h2 = check_harmonic(dist, 2, 20.0 * std::log10(c.a2 * a / 2.0 / fundamental));
    const Checked h3 = check_harmonic(dist, 3, 20.0 * std::log10(c.a3 * a * a / 4.0 / fundamental));
    EXPECT_GE(h2.bands, 10);
    EXPECT_GE(h3.bands, 10);
    EXPECT_LE(std::fabs(h2.worst_db), 0.5) << h2.worst_db;
    EXPECT_LE(std::fabs(h3.worst_db), 0.5) << h3.worst_db;
    // A cubic makes no fourth or fifth harmonic.
    for (const DistortionBand& b : dist.bands) {
      EXPECT_TRUE(std::isnan(b.harmonic[4]) && std::isnan(b.harmonic[5])) << b.frequency_hz;
    }
  }
}

// Two clocks, in closed form: the microphone's stream frame n hears output frame
// m = (n - D) / (1 + s) of each path (the loop delay D + s m at output frame m; s = ppm 1e-6 /
// (1 - ppm 1e-6), the microphone reading the loop at t (1 - ppm 1e-6) as the room's), the sweep written out at that instant (sweep_at, repeated every
// period): no interpolator of ours makes the reference. `paths`: (delay, gain) of a direct sound
// and reflections; the loudspeaker's polynomial before them, in the output's time.
struct Path {
  double delay, gain;
};
std::vector<float> heard_through_two_clocks(const ExponentialSweep& sweep, int64_t sweeps, double ppm,
                                            const std::vector<Path>& paths, double a2, double a3,
                                            double noise_dbfs, unsigned seed) {
  const double rate = static_cast<double>(sweep.settings().rate);
  const int64_t p = sweep.period_frames();
  const double s = loop_slope_of_ppm(ppm);
  std::vector<double> d(static_cast<size_t>(p * sweeps), 0.0);
  for (size_t n = 0; n < d.size(); ++n) {
    for (const Path& path : paths) {
      const double m = (static_cast<double>(n) - path.delay) / (1.0 + s);
      const double q = std::floor(m / static_cast<double>(p));
      if (q < 0.0 || q >= static_cast<double>(sweeps)) continue;
      const double x = sweep_at(sweep.settings(), (m - q * static_cast<double>(p)) / rate);
      d[n] += path.gain * (x + a2 * x * x + a3 * x * x * x);
    }
  }
  add_noise(d, noise_dbfs, seed);
  return std::vector<float>(d.begin(), d.end());
}

std::vector<double> as_period(const std::vector<float>& stream, int64_t q, int64_t p) {
  return std::vector<double>(stream.begin() + q * p, stream.begin() + (q + 1) * p);
}

// The clock difference read from a 2.7 s sweep at 40 dB SNR, for one clock, +-20, +100 and
// +1000 ppm (whose first reading, from the dispersed bands, falls 2 % short: read again):
// in front of a pure delay within 0.3 ppm (resolution under 1 ppm), and corrected the response's
// peak within 1 % and its sub-sample latency within 0.02 frame of the one-clock loop's (the
// latency as at output frame 0: D / (1 + s) on the output's clock); in front of a room of early
// reflections, whose low and middle bands peak off the direct sound and are dropped from the
// line, within 1.5 ppm (resolution under 4 ppm), the peak within 10 % and the latency within
// 0.15 frame (the residual ppm over the upper octaves' play time). One clock (the negative
// control) is under the resolution and left exactly as heard.
TEST(SweepClock, EstimatedAndCorrected) {
  const ExponentialSweep sweep = make_sweep(48000, 50.0, 21600.0, 0.1);  // a 2.7 s sweep
  const int64_t p = sweep.period_frames();
  const std::vector<Path> wire = {{100.3, 0.5}};
  const std::vector<Path> reflections = {{100.3, 0.5}, {160.8, -0.3}, {410.2, 0.2}, {1210.5, 0.15}, {2900.7, -0.1}};
  struct Case {
    double ppm;
    const std::vector<Path>* paths;
    int64_t sweeps;
  } cases[] = {
      {0.0, &wire, 1},   {20.0, &wire, 1},        {-20.0, &wire, 1}, {100.0, &wire, 1}, {1000.0, &wire, 1},
      {0.0, &reflections, 1}, {20.0, &reflections, 1}, {-20.0, &reflections, 2}, {100.0, &reflections, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.paths->size() << " paths, " << c.sweeps << " sweeps");
    const std::vector<float> stream = heard_through_two_clocks(sweep, c.sweeps, c.ppm, *c.paths, 0.0, 0.0, -60.0, 5);
    std::vector<int64_t> kept;
    for (int64_t q = 0; q < c.sweeps; ++q) kept.push_back(q);
    const SweepClock clock = estimate_sweep_clock(sweep, stream, kept);
    ASSERT_TRUE(clock.estimated);
    const bool room = c.paths->size() > 1;
    EXPECT_NEAR(clock.ppm, c.ppm, room ? 1.5 : 0.3) << "resolution " << clock.resolution_ppm << ", points " << clock.points;
    EXPECT_LT(clock.resolution_ppm, room ? 4.0 : 1.0);
    EXPECT_EQ(clock.corrected, c.ppm != 0.0) << clock.ppm << " against " << clock.resolution_ppm;
    // The one-clock loop: the same paths heard on the output's clock, as at output frame 0.
    const double s = loop_slope_of_ppm(c.ppm);
    std::vector<Path> at_start = *c.paths;
    for (Path& path : at_start) path.delay /= 1.0 + s;
    const std::vector<float> one = heard_through_two_clocks(sweep, 1, 0.0, at_start, 0.0, 0.0, -60.0, 5);
    const SweepResponse want = deconvolve(sweep, as_period(one, 0, p));
    const SweepResponse got = deconvolve(sweep, clock.corrected ? corrected_average(sweep, stream, kept, clock.slope)
                                                                : as_period(stream, 0, p));
    EXPECT_EQ(got.reading.latency, 100);
    EXPECT_NEAR(got.reading.latency_fine, 100.3 / (1.0 + s), room ? 0.15 : 0.02);
    EXPECT_NEAR(got.reading.peak, want.reading.peak, (room ? 0.1 : 0.01) * want.reading.peak);
    if (!clock.corrected) {
      // Under the resolution the recording is the one heard, untouched.
      EXPECT_EQ(got.reading.latency_fine, deconvolve(sweep, as_period(stream, 0, p)).reading.latency_fine);
    }
  }
}

// Uncorrected, 20 ppm smears a 2.7 s sweep's response over 2.6 frames across its band: the peak
// falls (the fault the correction removes); the estimate's sign follows the clock's.
TEST(SweepClock, UncorrectedSmearAndSign) {
  const ExponentialSweep sweep = make_sweep(48000, 50.0, 21600.0, 0.1);
  const int64_t p = sweep.period_frames();
  const std::vector<Path> wire = {{100.0, 0.5}};
  const double one = deconvolve(sweep, as_period(heard_through_two_clocks(sweep, 1, 0.0, wire, 0, 0, -100, 1), 0, p)).reading.peak;
  const std::vector<float> fast = heard_through_two_clocks(sweep, 1, 20.0, wire, 0, 0, -100, 1);
  EXPECT_LT(deconvolve(sweep, as_period(fast, 0, p)).reading.peak, 0.8 * one);
  EXPECT_GT(estimate_sweep_clock(sweep, fast, {0}).ppm, 19.7);
  const std::vector<float> slow = heard_through_two_clocks(sweep, 1, -20.0, wire, 0, 0, -100, 1);
  EXPECT_LT(estimate_sweep_clock(sweep, slow, {0}).ppm, -19.7);
}

// Corrected, a polynomial loudspeaker's harmonics keep their closed forms (a2 A / 2, a3 A^2 / 4
// relative to the fundamental) through two clocks 20 ppm apart.
TEST(SweepClock, HarmonicsUnchangedByTheCorrection) {
  const ExponentialSweep sweep = make_sweep(48000, 50.0, 7000.0, 0.4);
  const double a2 = 0.5, a3 = 1.0;
  const std::vector<float> stream = heard_through_two_clocks(sweep, 1, 20.0, {{300.0, 1.0}}, a2, a3, -100.0, 3);
  const SweepClock clock = estimate_sweep_clock(sweep, stream, {0});
  ASSERT_TRUE(clock.corrected);
  EXPECT_NEAR(clock.ppm, 20.0, 0.3);
  const Distortion dist = distortion(sweep, deconvolve(sweep, corrected_average(sweep, stream, {0}, clock.slope)));
  const double a = std::sqrt(2.0) * 0.1;
  const double fundamental = 1.0 + 0.75 * a3 * a * a;
  const Checked h2 = check_harmonic(dist, 2, 20.0 * std::log10(a2 * a / 2.0 / fundamental));
  const Checked h3 = check_harmonic(dist, 3, 20.0 * std::log10(a3 * a * a / 4.0 / fundamental));
  EXPECT_GE(h2.bands, 10);
  EXPECT_GE(h3.bands, 10);
  EXPECT_LE(std::fabs(h2.worst_db), 0.5) << h2.worst_db;
  EXPECT_LE(std::fabs(h3.worst_db), 0.5) << h3.worst_db;
}

// Repeated sweeps through two clocks, 20 ppm apart: each is heard 3.4 frames after the one before,
// which the recorder takes for the clock's (no path change, all three averaged) and the clock
// estimate uses together with each sweep's own bands (within 0.3 ppm, a finer resolution than
// one sweep's); a jump of the loop by 3 frames before the third sweep is still a path change,
// with the clock and with one clock (the first shift checked against the sweep's own bands).
TEST(SweepClock, RepeatedSweepsDriftIsNoPathChangeButAJumpIs) {
  const ExponentialSweep sweep = make_sweep(48000, 50.0, 21600.0, 0.1);
  const int64_t p = sweep.period_frames();
  for (double ppm : {20.0, 0.0}) {
    SCOPED_TRACE(testing::Message() << ppm << " ppm");
    const std::vector<float> stream = heard_through_two_clocks(sweep, 3, ppm, {{100.3, 0.5}}, 0, 0, -60, 9);
    if (ppm != 0.0) {
      SweepRecorder recorder(sweep);
      recorder.push(stream.data(), static_cast<int64_t>(stream.size()));
      EXPECT_TRUE(recorder.events().empty()) << recorder.events()[0].what << " at sweep " << recorder.events()[0].sweep;
      EXPECT_EQ(recorder.kept_periods(), (std::vector<int64_t>{0, 1, 2}));
      ASSERT_EQ(recorder.stream(), stream);
      const SweepClock clock = estimate_sweep_clock(sweep, recorder.stream(), recorder.kept_periods());
      EXPECT_NEAR(clock.ppm, ppm, 0.3);
      EXPECT_LT(clock.resolution_ppm, estimate_sweep_clock(sweep, stream, {0}).resolution_ppm);
      const SweepResponse r = deconvolve(sweep, corrected_average(sweep, stream, recorder.kept_periods(), clock.slope));
      EXPECT_NEAR(r.reading.latency_fine, 100.3 / (1.0 + loop_slope_of_ppm(ppm)), 0.02);
    }
    std::vector<float> jumped = stream;
    const std::vector<float> later = heard_through_two_clocks(sweep, 3, ppm, {{103.3, 0.5}}, 0, 0, -60, 9);
    std::copy(later.begin() + 2 * p, later.end(), jumped.begin() + 2 * p);
    SweepRecorder recorder(sweep);
    recorder.push(jumped.data(), static_cast<int64_t>(jumped.size()));
    ASSERT_EQ(recorder.events().size(), 1u);
    EXPECT_EQ(recorder.events()[0].what, "path change");
    EXPECT_EQ(recorder.events()[0].sweep, 3);
  }
}

// The clock's figure as every program says it: one decimal, the sign always, no "-0.0".
TEST(SweepClock, FigureWords) {
  const std::pair<double, const char*> cases[] = {
      {20.0, "clock +20.0 ppm"}, {-19.96, "clock -20.0 ppm"}, {-0.04, "clock +0.0 ppm"}, {0.0, "clock +0.0 ppm"},
      {1000.0, "clock +1000.0 ppm"}};
  for (const auto& [ppm, words] : cases) EXPECT_EQ(clock_figure(ppm), words) << ppm;
}

// The line: exact points give the slope exactly; a band whose strongest arrival is a reflection
// (3 frames off) is dropped; two points make no line.
TEST(SweepClock, FitTrimsAnOutlier) {
  std::vector<BandLatency> pts;
  const double s = 4e-5;
  for (int i = 0; i < 8; ++i) pts.push_back({10000.0 * i, 50.0 + s * 10000.0 * i, 1.0 + i});
  SweepClock c = fit_clock(pts);
  ASSERT_TRUE(c.estimated);
  EXPECT_NEAR(c.slope, s, 1e-12);
  EXPECT_EQ(c.points, 8);
  pts[1].latency += 3.0;
  c = fit_clock(pts);
  EXPECT_NEAR(c.slope, s, 1e-12);
  EXPECT_EQ(c.points, 7);
  EXPECT_FALSE(fit_clock({pts[0], pts[2]}).estimated);
}

// Hard clipping of a sine of amplitude A at c = 0.6 A: the odd harmonics of its Fourier series
// b_k = (2 / pi) integral_0^pi clip(A sin t) sin(k t) dt, each harmonic's sweep band-limited
// where k f passes 0.45 rate (an oversampled clip and its filter do that); the even ones absent.
TEST(Sweep, HardClippingGivesTheSeriesOddHarmonics) {
  const int64_t rate = 48000;
  const ExponentialSweep sweep = make_sweep(rate, 50.0, 0.45 * rate, 0.2);
  const double clip = 0.6;
  auto series = [&](int k) {
    const int steps = 200000;
    double sum = 0.0;
    for (int i = 0; i < steps; ++i) {
      const double t = kPi * (i + 0.5) / steps;
      sum += std::clamp(std::sin(t), -clip, clip) * std::sin(k * t);
    }
    return 2.0 * sum / steps;  // (2 / pi) (pi / steps) sum
  };
  const SweepSettings& s = sweep.settings();
  std::vector<double> d(static_cast<size_t>(sweep.period_frames()), 0.0);
  for (int k = 1; k <= 31; k += 2) {
    const double b = series(k);
    for (size_t n = 0; n < static_cast<size_t>(sweep.sweep_frames()); ++n) {
      const double t = static_cast<double>(n) / static_cast<double>(rate);
      // Each harmonic faded out as k f approaches 0.45 rate, over a twelfth of an octave.
      const double over = std::log2(k * frequency_at(s, t) / (0.45 * rate)) * 12.0 + 1.0;
      const double taper = over <= 0.0 ? 1.0 : over >= 1.0 ? 0.0 : 0.5 + 0.5 * std::cos(kPi * over);
      d[n] += taper * b * sweep_at(s, t, k);
    }
  }
  add_noise(d, -100.0, 5);
  const Distortion dist = distortion(sweep, deconvolve(sweep, d));
  const double b1 = series(1);
  for (int k : {3, 5}) {
    const Checked h = check_harmonic(dist, k, 20.0 * std::log10(std::fabs(series(k)) / b1));
    EXPECT_GE(h.bands, 8) << k;
    EXPECT_LE(std::fabs(h.worst_db), 0.5) << k << ": " << h.worst_db;
  }
  for (const DistortionBand& b : dist.bands) {
    EXPECT_TRUE(std::isnan(b.harmonic[2]) && std::isnan(b.harmonic[4])) << b.frequency_hz << " Hz";
  }
}

// Four periods of the sweep through a delay of 5 then, from the fourth, of 9 samples, with noise
// at -80 dBFS; frames lost in the second. The first, third and fourth are heard whole; the fourth
// differs from the third: a path change, and the average is the fourth alone.
TEST(Sweep, RecorderDropOutsAndPathChanges) {
  const ExponentialSweep sweep = make_sweep(8000, 50.0, 3600.0, 0.1);
  const int64_t p = sweep.period_frames();
  SweepRecorder recorder(sweep);
  std::mt19937 gen(11);
  std::normal_distribution<double> g(0.0, 1e-4);
  std::vector<std::vector<float>> heard;
  for (int period = 0; period < 4; ++period) {
    const int64_t delay = period < 3 ? 5 : 9;
    std::vector<float> d(static_cast<size_t>(p));
    for (int64_t n = 0; n < p; ++n) {
      d[static_cast<size_t>(n)] = static_cast<float>((n >= delay ? sweep.period()[static_cast<size_t>(n - delay)] : 0.0f) + g(gen));
    }
    heard.push_back(d);
    if (period == 1) {
      recorder.push(d.data(), 1000);
      recorder.skip(300);
      recorder.push(d.data() + 1300, p - 1300);
    } else {
      recorder.push(d.data(), p);
    }
  }
  ASSERT_EQ(recorder.events().size(), 2u);
  EXPECT_EQ(recorder.events()[0].what, "drop-out");
  EXPECT_EQ(recorder.events()[0].sweep, 2);
  EXPECT_EQ(recorder.events()[0].frames, 300);
  EXPECT_EQ(recorder.events()[1].what, "path change");
  EXPECT_EQ(recorder.events()[1].sweep, 4);
  EXPECT_DOUBLE_EQ(recorder.events()[1].seconds, static_cast<double>(3 * p) / 8000.0);
  EXPECT_EQ(recorder.lost_frames(), 300);
  EXPECT_EQ(recorder.frames(), 4 * p);
  EXPECT_EQ(recorder.periods_averaged(), 1);
  const std::vector<double> a = recorder.average();
  ASSERT_EQ(a.size(), static_cast<size_t>(p));
  for (int64_t n = 0; n < p; n += 101) EXPECT_EQ(a[static_cast<size_t>(n)], heard[3][static_cast<size_t>(n)]) << n;
  EXPECT_EQ(read_model(deconvolve(sweep, a).linear).latency, 9);
}

// The same path three times: nothing said, the three averaged.
TEST(Sweep, RecorderAveragesAnUnchangedPath) {
  const ExponentialSweep sweep = make_sweep(8000, 50.0, 3600.0, 0.1);
  const int64_t p = sweep.period_frames();
  SweepRecorder recorder(sweep);
  std::mt19937 gen(12);
  std::normal_distribution<double> g(0.0, 1e-3);
  std::vector<double> sum(static_cast<size_t>(p), 0.0);
  for (int period = 0; period < 3; ++period) {
    std::vector<float> d(static_cast<size_t>(p));
    for (int64_t n = 0; n < p; ++n) {
      d[static_cast<size_t>(n)] = static_cast<float>(0.5 * sweep.period()[static_cast<size_t>(n)] + g(gen));
      sum[static_cast<size_t>(n)] += d[static_cast<size_t>(n)];
    }
    recorder.push(d.data(), p);
  }
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(recorder.periods_averaged(), 3);
  const std::vector<double> a = recorder.average();
  for (int64_t n = 0; n < p; n += 97) EXPECT_NEAR(a[static_cast<size_t>(n)], sum[static_cast<size_t>(n)] / 3.0, 1e-12);
  EXPECT_NEAR(recorder.noise_power(), 1e-6, 1e-7);
}

// A flagged sweep is judged by what it shows, not by the flag: JACK flags every period its
// server ran late with nothing lost. Periods of the sweep through a loop of 5 frames (or that
// and a room behind it), noise at -80 dBFS, with at most one fault in the loop at stream frame
// `at` (a third into a period's sweep, or into its first tenth):
//   made up: k frames of silence inserted (an output underflow): the loop 5 + k from there on;
//   dropped: k frames lost (an input overflow): the loop 5 - k from there on;
//   gap:     k frames lost and k made up: silence there, the loop unchanged after it.
// A flag comes a third into its period (in the sweep), or after the sweep and its response
// (compared: T + R) by more than the flag's lateness (0.1 s: 800 frames), or one frame short of
// that; a fault "at the flag" falls on the flagged frame.
// Each case says which periods carry a flag and what the recorder says, in order:
// "kept 2/1" a flagged sweep 2 kept, checked against sweep 1 (0: alone, by its own bands'
// latencies and what its response explains; -1: flagged only after its sweep and response were
// heard),
// "out 2/3" flagged sweep 2 left out after sweep 3 (0: alone), "change 3" a path change at 3;
// then the sweeps averaged and their average's latency (the loop as it ended).
TEST(Sweep, RecorderChecksAFlaggedSweep) {
  enum class Fault { kNone, kMadeUp, kDropped, kGap };
  enum class Flag { kInTheSweep, kAfter, kJustBefore };
  struct Case {
    const char* name;
    int periods;
    std::vector<int> flagged;  // 1-based
    Fault fault;
    int at_period;             // 1-based: the period the fault falls in
    double at_fraction;        // of the sweep, from the period's start; < 0: at the flag
    int64_t k;
    bool reverberant;
    std::vector<std::string> said;
    std::vector<int64_t> kept;  // 0-based periods averaged
    int64_t latency;
    Flag flag = Flag::kInTheSweep;
  };
  const Case cases[] = {
      {"flag, nothing lost", 3, {2}, Fault::kNone, 0, 0.0, 0, false, {"kept 2/1"}, {0, 1, 2}, 5},
      {"every sweep flagged, nothing lost", 2, {1, 2}, Fault::kNone, 0, 0.0, 0, false, {"kept 1/2", "kept 2/1"}, {0, 1}, 5},
      {"one sweep flagged, nothing lost", 1, {1}, Fault::kNone, 0, 0.0, 0, false, {"kept 1/0"}, {0}, 5},
      {"flag, nothing lost, in a room", 3, {2}, Fault::kNone, 0, 0.0, 0, true, {"kept 2/1"}, {0, 1, 2}, 5},
      {"first flagged, nothing lost, in a room", 2, {1}, Fault::kNone, 0, 0.0, 0, true, {"kept 1/2"}, {0, 1}, 5},
      {"flag, 20 made up", 3, {2}, Fault::kMadeUp, 2, 0.33, 20, false, {"out 2/3", "change 3"}, {2}, 25},
      {"flag, 3 dropped", 3, {2}, Fault::kDropped, 2, 0.33, 3, false, {"out 2/3", "change 3"}, {2}, 2},
      {"flag, 1 made up", 3, {2}, Fault::kMadeUp, 2, 0.33, 1, false, {"out 2/3", "change 3"}, {2}, 6},
      {"flag, a gap of 64", 3, {2}, Fault::kGap, 2, 0.33, 64, false, {"out 2/3"}, {0, 2}, 5},
      {"flag, 20 made up, in a room", 3, {2}, Fault::kMadeUp, 2, 0.33, 20, true, {"out 2/3", "change 3"}, {2}, 25},
      {"one sweep flagged, 20 made up", 1, {1}, Fault::kMadeUp, 1, 0.33, 20, false, {"out 1/0"}, {}, 0},
      {"one sweep flagged, 1 made up early", 1, {1}, Fault::kMadeUp, 1, 0.1, 1, false, {"out 1/0"}, {}, 0},
      {"every sweep flagged, the first heard late", 2, {1, 2}, Fault::kGap, 1, 0.0, 4000, false, {"out 1/2", "kept 2/0"}, {1}, 5},
      {"last flagged after a change, alone", 2, {2}, Fault::kMadeUp, 2, 0.33, 20, false, {"out 2/1"}, {0}, 5},
      {"one sweep flagged, a gap of 64", 1, {1}, Fault::kGap, 1, 0.33, 64, false, {"out 1/0"}, {}, 0},
      {"one sweep flagged, a gap of 4", 1, {1}, Fault::kGap, 1, 0.6, 4, false, {"out 1/0"}, {}, 0},
      {"one sweep flagged after it was heard, in a room", 1, {1}, Fault::kNone, 0, 0.0, 0, true, {"kept 1/-1"}, {0}, 5,
       Flag::kAfter},
      {"one sweep flagged just before that, in a room", 1, {1}, Fault::kNone, 0, 0.0, 0, true, {"out 1/0"}, {}, 0,
       Flag::kJustBefore},
      {"flag after the sweep, 20 made up there", 3, {2}, Fault::kMadeUp, 2, -1.0, 20, false, {"kept 2/-1", "change 3"},
       {2}, 25, Flag::kAfter},
  };
  const ExponentialSweep sweep = make_sweep(8000, 50.0, 3600.0, 0.1);
  const int64_t p = sweep.period_frames();
  const int64_t heard = sweep.sweep_frames() + sweep.response_taps() + 800;  // compared, and the flag's lateness
  ASSERT_LT(heard + 200, p);
  const std::vector<double> reverb = room(8000, 0, 0.05, 400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // x: what was played, the sweep's periods; d: the microphone.
    const int64_t n = c.periods * p;
    std::vector<double> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = sweep.period()[static_cast<size_t>(i % p)];
    if (c.reverberant) {
      std::vector<double> y(static_cast<size_t>(n), 0.0);
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < static_cast<int64_t>(reverb.size()) && j <= i; ++j) {
          y[static_cast<size_t>(i)] += reverb[static_cast<size_t>(j)] * x[static_cast<size_t>(i - j)];
        }
      }
      x.swap(y);
    }
    const int64_t flag_offset = c.flag == Flag::kInTheSweep ? p / 3 : c.flag == Flag::kAfter ? heard + 200 : heard - 1;
    const int64_t at = c.fault == Fault::kNone ? n
                       : c.at_fraction < 0.0
                           ? (c.at_period - 1) * p + flag_offset
                           : (c.at_period - 1) * p + static_cast<int64_t>(c.at_fraction * static_cast<double>(sweep.sweep_frames()));
    std::mt19937 gen(21);
    std::normal_distribution<double> g(0.0, 1e-4);
    std::vector<float> d(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      int64_t delay = 5;
      bool silent = false;
      if (i >= at) {
        switch (c.fault) {
          case Fault::kMadeUp: silent = i < at + c.k; delay += c.k; break;
          case Fault::kDropped: delay -= c.k; break;
          case Fault::kGap: silent = i < at + c.k; break;
          case Fault::kNone: break;
        }
      }
      const double v = silent || i < delay ? 0.0 : x[static_cast<size_t>(i - delay)];
      d[static_cast<size_t>(i)] = static_cast<float>(v + g(gen));
    }
    SweepRecorder recorder(sweep);
    for (int q = 0; q < c.periods; ++q) {
      // The flag told while its period is being heard, as the run learns it.
      recorder.push(d.data() + q * p, p / 4);
      for (int f : c.flagged) {
        if (f == q + 1) recorder.flag(q * p + flag_offset);
      }
      if (q == 1) recorder.flag(10);  // in the first period, complete already: too late, ignored
      recorder.push(d.data() + q * p + p / 4, p - p / 4);
    }
    recorder.finish();
    std::vector<std::string> said;
    for (const SweepEvent& e : recorder.events()) {
      const std::string word = e.what == "xrun kept" ? "kept" : e.what == "xrun" ? "out" : e.what == "path change" ? "change" : e.what;
      // Built by appends: g++ 12 at -O3 (the package's Release build) raises a false -Wrestrict on
      // "x" + std::string (GCC bug 105329).
      std::string line = word;
      line += " ";
      line += std::to_string(e.sweep);
      if (e.what != "path change") {
        line += "/";
        line += std::to_string(e.against);
      }
      said.push_back(line);
      if (e.what == "xrun" || e.what == "xrun kept") {
        EXPECT_EQ(e.frames, (e.sweep - 1) * p + flag_offset);
      }
    }
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(recorder.kept_periods(), c.kept);
    EXPECT_EQ(recorder.periods_averaged(), static_cast<int64_t>(c.kept.size()));
    if (!c.kept.empty()) {
      EXPECT_EQ(read_model(deconvolve(sweep, recorder.average()).linear).latency, c.latency);
    }
  }
}

TEST(Sweep, TableAsCsvAndJson) {
  const ExponentialSweep sweep = make_sweep(8000, 50.0, 3600.0, 0.1);
  std::vector<double> d(static_cast<size_t>(sweep.period_frames()));
  for (size_t n = 0; n < d.size(); ++n) {
    const double x = sweep.period()[n];
    d[n] = x + 0.3 * x * x;
  }
  add_noise(d, -90.0, 9);
  const Distortion dist = distortion(sweep, deconvolve(sweep, d));
  ASSERT_FALSE(dist.bands.empty());
  const std::string csv = distortion_csv(dist, sweep, "a\nb.wav");
  EXPECT_NE(csv.find("# source: a b.wav\n"), std::string::npos);
  EXPECT_NE(csv.find("\nfrequency_hz,thd_db,thd_percent,h2_db,h2_percent,h2_noise_db,h3_db,"), std::string::npos);
  // The 1 kHz band: harmonic 3 under the noise, 4 and 5 past the sweep's 3.6 kHz: empty cells.
  const size_t row = csv.find("\n1000.0,");
  ASSERT_NE(row, std::string::npos) << csv;
  const std::string line = csv.substr(row + 1, csv.find('\n', row + 1) - row - 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 14) << line;
  EXPECT_NE(line.find(",,,,,,"), std::string::npos) << line;
  const auto json = nlohmann::json::parse(distortion_json(dist));
  ASSERT_EQ(json.size(), dist.bands.size());
  for (const auto& b : json) {
    if (b["frequency_hz"] != 1000.0) continue;
    EXPECT_NEAR(b["h2_percent"].get<double>(), 100.0 * 0.3 * std::sqrt(2.0) * 0.1 / 2.0, 0.01);
    EXPECT_TRUE(b["h4_db"].is_null());
  }
  EXPECT_EQ(distortion_csv_path("dir/x.wav"), "dir/x.distortion.csv");
  EXPECT_EQ(distortion_csv_path("x.WAV"), "x.distortion.csv");
}

}  // namespace
}  // namespace lmsview::measure
