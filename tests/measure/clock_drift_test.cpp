// The clock tracker (clock_drift.h) on simulated loops whose microphone runs on a clock of its
// own. The microphone is made by the virtual room's own interpolator (tools/room/room_clock.h, a
// separate implementation, error under 3e-5 up to 0.45 x rate) reading the loop at
// tau(n) = n - D - drift(n); the tracker's figures are checked against that drift and the
// model against the least-squares limit of a clean loop: with white noise of variance s2 at
// the microphone, K periods averaged and a flat excitation of RMS a, every bin of the model
// spectrum has an error variance s2 / (K a^2), so over the bins up to 0.45 x rate the
// misalignment is n_bins s2 / (K a^2 sum |H_k|^2), H the room's spectrum.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "clock_drift.h"
#include "identification.h"
#include "room_clock.h"

namespace lmsview::measure {
namespace {

struct Tap {
  int64_t index;
  double gain;
};

// Forwards the corrected microphone into the identification.
struct IdSink : ClockDrift::Sink {
  explicit IdSink(PeriodicIdentification& target) : id(target) {}
  void heard(const float* z, int64_t count) override { id.push(z, count); }
  void lost(int64_t count) override { id.skip(count); }
  PeriodicIdentification& id;
};

struct LoopRun {
  double misalignment_db;  // over the bins up to 0.45 x rate, against the response at the reference instant
  double limit_db;         // the least-squares limit, same K and SNR
  double ppm_at_10s;       // the figure after 10 s of audio
  double ppm_truth_10s;    // the clock's mean rate over the last two periods measured then
  double ppm_end;
  double ppm_truth_end;
  std::vector<ClockSlip> slips;
  int64_t restarts;
  int64_t periods;
  bool resampling;
};

// drift(n) of the room's clock (docs/virtual-room.md) at any real n.
double drift_at(const vroom::ClockDifference& c, double n) {
  double d = c.ppm * n;
  if (c.wander_period > 0) {
    const double p = static_cast<double>(c.wander_period);
    d += c.wander_ppm * p / (2.0 * std::numbers::pi) * (1.0 - std::cos(2.0 * std::numbers::pi * n / p));
  }
  return 1e-6 * d;
}

// The true rate in the tracker's terms (1 - the loop's frames per microphone frame) averaged
// between microphone frames a and b.
double true_ppm(const vroom::ClockDifference& c, double a, double b) {
  const double da = drift_at(c, a);
  const double db = drift_at(c, b);
  return 1e6 * (db - da) / (b - a);
}

// `seconds` of a loop through `room` at 48 kHz with a 1 s model, the microphone's clock `clock`,
// noise `snr_db` under the loop's signal; `slip` frames repeated (> 0) or dropped (< 0) at
// microphone frame `slip_at`.
LoopRun run_loop(const vroom::ClockDifference& clock, const std::vector<Tap>& room, double snr_db,
             double seconds, int64_t rate = 48000, int64_t taps = 48000, int64_t slip = 0,
             int64_t slip_at = 0, double foreign_db = -1000.0, const std::vector<Tap>* moved = nullptr,
             int64_t moved_at = 0) {
  IdentificationSettings is;
  is.rate = rate;
  is.taps = taps;
  is.seed = 7;
  PeriodicIdentification id(is);
  ClockDriftSettings cs;
  cs.rate = rate;
  cs.taps = taps;
  cs.periods_per_set = is.periods_per_set;
  const float* sets[kSets];
  for (int m = 0; m < kSets; ++m) sets[m] = id.excitation(m);
  ClockDrift drift(cs, sets, kSets);
  IdSink sink(id);

  // The loop on the loudspeaker's clock, then read by the microphone's.
  const int64_t frames = static_cast<int64_t>(seconds * static_cast<double>(rate));
  const int64_t loop_frames = frames + 4 * rate;
  std::vector<double> y(static_cast<size_t>(loop_frames), 0.0);
  double room_energy = 0.0;
  for (const Tap& t : room) room_energy += t.gain * t.gain;
  for (int64_t n = 0; n < loop_frames; ++n) {
    double v = 0.0;
    for (const Tap& t : moved != nullptr && n >= moved_at ? *moved : room) {
      if (n >= t.index) v += t.gain * static_cast<double>(id.played(n - t.index));
    }
    y[static_cast<size_t>(n)] = v;
  }
  // Another player's periodic noise of the same period (its own phases), foreign_db relative to
  // the excitation (0: as loud, as a second measurement would be).
  if (foreign_db > -300.0) {
    IdentificationSettings other = is;
    other.seed = 99;
    PeriodicIdentification player(other);
    const double g = std::pow(10.0, foreign_db / 20.0);
    for (int64_t n = 0; n < loop_frames; ++n) {
      y[static_cast<size_t>(n)] += g * static_cast<double>(player.excitation(0)[n % taps]);
    }
  }
  const double a = std::pow(10.0, is.level_dbfs / 20.0);
  const double sigma = a * std::sqrt(room_energy) * std::pow(10.0, -snr_db / 20.0);
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0.0, sigma);
  const vroom::SincInterpolator interpolator;
  auto loop_at = [&](int64_t u) { return u < loop_frames ? y[static_cast<size_t>(u)] : 0.0; };

  LoopRun run{};
  std::vector<float> block;
  int64_t m = 0;  // microphone frame (before the slip's repeats or drops)
  bool checked = false;
  const int64_t chunk = 1024;
  for (int64_t taken = 0; taken < frames;) {
    block.clear();
    while (static_cast<int64_t>(block.size()) < chunk && taken < frames) {
      if (slip != 0 && m == slip_at) {
        if (slip > 0) {
          for (int64_t j = 0; j < slip; ++j) block.push_back(block.empty() ? 0.0f : block.back());
          taken += slip;
        } else {
          m += -slip;
        }
        slip_at = -1;
      }
      const double tau = static_cast<double>(m) - static_cast<double>(clock.start_delay) -
                         vroom::drift_frames(clock, static_cast<uint64_t>(m));
      const double v = (tau < 0.0 ? 0.0 : interpolator.at(tau, loop_at)) + (sigma > 0.0 ? noise(rng) : 0.0);
      block.push_back(static_cast<float>(v));
      ++m;
      ++taken;
    }
    drift.push(block.data(), static_cast<int64_t>(block.size()), sink);
    if (!checked && drift.frames_in() >= 10 * rate && drift.known()) {
      checked = true;
      run.ppm_at_10s = drift.ppm();
    }
  }
  drift.flush(sink);
  run.ppm_end = drift.ppm();
  run.slips = drift.slips();
  run.restarts = drift.path_restarts();
  run.periods = id.periods_averaged();
  run.resampling = drift.resampling();
  // The tracker's rate at 10 s came from its last two observations: the clock's mean rate then
  // is compared over the last two seconds before 10 s (within 0.02 ppm for the wander here).
  run.ppm_truth_10s = true_ppm(clock, 8.0 * static_cast<double>(rate), 10.0 * static_cast<double>(rate));
  run.ppm_truth_end = true_ppm(clock, seconds * static_cast<double>(rate) - 3.0 * static_cast<double>(rate),
                               seconds * static_cast<double>(rate) - 1.0 * static_cast<double>(rate));

  // The response at the reference instant: the room delayed by D + drift there.
  const double c1 = drift.reference_seconds() * static_cast<double>(rate);
  const double shift = static_cast<double>(clock.start_delay) + drift_at(clock, c1);
  std::vector<double> w = id.model_double();
  std::vector<std::complex<double>> W(static_cast<size_t>(taps / 2 + 1));
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(taps), w.data(), reinterpret_cast<fftw_complex*>(W.data()),
                                        FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  const int64_t band = static_cast<int64_t>(std::floor(0.45 * static_cast<double>(taps)));
  double err = 0.0, ref = 0.0;
  for (int64_t k = 1; k <= band; ++k) {
    const double omega = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(taps);
    std::complex<double> h = 0.0;
    for (const Tap& t : room) h += t.gain * std::polar(1.0, -omega * (static_cast<double>(t.index) + shift));
    err += std::norm(W[static_cast<size_t>(k)] - h);
    ref += std::norm(h);
  }
  run.misalignment_db = 10.0 * std::log10(err / ref);
  const double K = static_cast<double>(run.periods);
  run.limit_db = 10.0 * std::log10(static_cast<double>(band) * sigma * sigma / (K * a * a * ref));
  return run;
}

const std::vector<Tap> kRoom = {{40, 0.5}, {230, -0.2}, {1500, 0.1}, {9000, 0.03}};

vroom::ClockDifference clock_of(double ppm, double wander = 0.0, double period_s = 0.0) {
  vroom::ClockDifference c;
  c.ppm = ppm;
  c.wander_ppm = wander;
  c.wander_period = static_cast<uint64_t>(period_s * 48000.0);
  // The start delay covers a shrinking loop over the run (as the room's default does).
  c.start_delay = 32 + static_cast<uint64_t>(std::ceil(std::max(0.0, -ppm + wander) * 1e-6 * 40.0 * 48000.0));
  return c;
}

// The table: steady clocks up to +-100 ppm within 3 dB of the least-squares limit after 30 s
// at 40 dB, the ppm figure within 0.5 after 10 s; +-1000 ppm measured right; a +-2 ppm wander
// with a 20 s period within 6 dB. A clean loop (0 ppm) says 0.
TEST(ClockDrift, TracksTheClockAndReachesTheLeastSquaresLimit) {
  struct Case {
    double ppm, wander, period_s, seconds, within_db;
  };
  const Case cases[] = {
      {0.0, 0.0, 0.0, 30.0, 3.0},   {5.0, 0.0, 0.0, 30.0, 3.0},    {-20.0, 0.0, 0.0, 30.0, 3.0},
      {100.0, 0.0, 0.0, 30.0, 3.0}, {-100.0, 0.0, 0.0, 30.0, 3.0}, {1000.0, 0.0, 0.0, 12.0, 3.0},
      {-1000.0, 0.0, 0.0, 12.0, 3.0}, {20.0, 2.0, 20.0, 30.0, 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm, wander " << c.wander << " over " << c.period_s << " s");
    const LoopRun r = run_loop(clock_of(c.ppm, c.wander, c.period_s), kRoom, 40.0, c.seconds);
    std::printf("%+7.1f ppm wander %.0f: misalignment %.2f dB, limit %.2f dB (K %lld); ppm at 10 s %.3f "
                "(true %.3f), at the end %.3f (true %.3f)\n",
                c.ppm, c.wander, r.misalignment_db, r.limit_db, static_cast<long long>(r.periods),
                r.ppm_at_10s, r.ppm_truth_10s, r.ppm_end, r.ppm_truth_end);
    EXPECT_LT(r.misalignment_db, r.limit_db + c.within_db);
    EXPECT_NEAR(r.ppm_at_10s, r.ppm_truth_10s, 0.5);
    EXPECT_NEAR(r.ppm_end, r.ppm_truth_end, 0.5);
    EXPECT_TRUE(r.slips.empty());
    EXPECT_EQ(r.restarts, 0);
  }
}

// A slip (frames repeated or dropped by a stream over two devices) is said as a slip of that
// many frames, the rate estimate goes on (no restart, the figure still right) and the
// measurement is not lost.
TEST(ClockDrift, ASlipIsSaidAndTheEstimateGoesOn) {
  for (const int64_t slip : {3, -5, 128}) {
    SCOPED_TRACE(slip);
    const int64_t at = 10 * 48000 + 12345;
    const LoopRun r = run_loop(clock_of(20.0), kRoom, 40.0, 20.0, 48000, 48000, slip, at);
    ASSERT_EQ(r.slips.size(), 1u);
    EXPECT_EQ(r.slips[0].frames, slip);
    EXPECT_NEAR(r.slips[0].seconds, 10.0, 1.01);
    EXPECT_EQ(r.restarts, 0);
    EXPECT_NEAR(r.ppm_end, r.ppm_truth_end, 0.5);
    EXPECT_LT(r.misalignment_db, r.limit_db + 3.0);
  }
}

// A second player of the same period gives each phase set its own response: compared across
// sets that read as a delay (a false drift of up to 1 ppm, and the resampler started in the
// middle of the run as a path change). One clock: nothing moves, nothing is resampled.
TEST(ClockDrift, ASecondPlayerIsNotADrift) {
  const LoopRun r = run_loop(clock_of(0.0), kRoom, 40.0, 12.0, 8000, 4000, 0, 0, 0.0);
  EXPECT_NEAR(r.ppm_end, 0.0, 0.3);  // the noise of two half-second periods at 40 dB: 0.05
  EXPECT_FALSE(r.resampling);
  EXPECT_EQ(r.restarts, 0);
  EXPECT_TRUE(r.slips.empty());
}

// A room that changes into one still much like it (a reflection 3 dB under the direct sound
// joins it: coherence 0.82 with the old response) is one changed path, not a delay: nothing
// read as drift, the reference restarted once. (Read as a delay, the change moved the loop by a
// fraction of a frame, the ppm jumped, and the identification saw the path change twice.)
TEST(ClockDrift, AResponseThatChangesIsNoDrift) {
  const std::vector<Tap> before = {{32, 1.0}}, after = {{32, 1.0}, {40, -0.7}};
  for (const double ppm : {0.0, 20.0}) {
    SCOPED_TRACE(ppm);
    const LoopRun r = run_loop(clock_of(ppm), before, 40.0, 12.0, 8000, 4000, 0, 0, -1000.0, &after, 3 * 8000);
    EXPECT_EQ(r.restarts, 1);
    EXPECT_TRUE(r.slips.empty());
    EXPECT_NEAR(r.ppm_end, r.ppm_truth_end, 0.3);
    EXPECT_EQ(r.resampling, ppm != 0.0);
  }
}

// A digital wire with no clock difference passes through exactly: delta stays 0 and every frame
// is the microphone's own.
TEST(ClockDrift, ACleanLoopPassesUnchanged) {
  ClockDriftSettings cs;
  cs.rate = 8000;
  cs.taps = 1000;
  std::vector<float> x(1000);
  std::mt19937_64 rng(3);
  std::normal_distribution<float> g(0.0f, 0.1f);
  for (float& v : x) v = g(rng);
  const float* sets[1] = {x.data()};
  cs.periods_per_set = 1 << 20;
  ClockDrift drift(cs, sets, 1);
  struct Keep : ClockDrift::Sink {
    std::vector<float> z;
    void heard(const float* p, int64_t n) override { z.insert(z.end(), p, p + n); }
    void lost(int64_t n) override { z.insert(z.end(), static_cast<size_t>(n), -9.0f); }
  } keep;
  std::vector<float> d(20000);
  for (size_t n = 0; n < d.size(); ++n) d[n] = n >= 77 ? 0.5f * x[(n - 77) % 1000] : 0.0f;
  for (size_t n = 0; n < d.size(); n += 333) drift.push(d.data() + n, static_cast<int64_t>(std::min<size_t>(333, d.size() - n)), keep);
  drift.flush(keep);
  EXPECT_NEAR(drift.ppm(), 0.0, 1e-9);
  EXPECT_FALSE(drift.resampling());
  ASSERT_EQ(keep.z.size(), d.size());
  for (size_t n = 0; n < keep.z.size(); ++n) ASSERT_EQ(keep.z[n], d[n]) << n;
}

// The fast path (the kernel tabulated and interpolated) equals the kernel computed directly,
// and the interpolator reads sines up to 0.45 x rate within its stated error.
TEST(SincTable, EqualsThePlainKernelAndReadsSinesInBand) {
  const SincTable table;
  constexpr int H = SincTable::kHalfWidth;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<float> s(2 * H);
  for (float& v : s) v = static_cast<float>(u(rng));
  for (const double f : {1e-7, 0.1, 0.25, 0.5, 0.7311, 0.9999999}) {
    double plain = 0.0;
    for (int k = -H + 1; k <= H; ++k) plain += static_cast<double>(s[static_cast<size_t>(k + H - 1)]) * SincTable::reference(f - k);
    EXPECT_NEAR(table.at(s.data() + H - 1, f), plain, 2e-6) << f;
  }
  // sin(2 pi nu t + phi) from its samples at t = u0 + f.
  std::vector<float> sine(4 * H);
  for (const double nu : {0.001, 0.13, 0.31, 0.45}) {
    for (const double f : {0.0, 0.2, 0.5, 0.93}) {
      for (size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * nu * static_cast<double>(i) + 0.3));
      const double t = 2.0 * H + f;
      const double exact = std::sin(2.0 * std::numbers::pi * nu * t + 0.3);
      // float samples round at 6e-8; the kernel's error is under 3e-5 in band.
      EXPECT_NEAR(table.at(sine.data() + 2 * H, f), exact, 3e-5) << nu << " " << f;
    }
  }
  // Between 0.45 and 0.5 x rate the gain rolls off, but the same at every fraction (a drifting
  // loop must not look different every few periods up there): the amplitude of a complex
  // exponential read at four fractions.
  std::vector<float> cosine(4 * H);
  for (const double nu : {0.46, 0.48, 0.495}) {
    for (size_t i = 0; i < sine.size(); ++i) {
      sine[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * nu * static_cast<double>(i)));
      cosine[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * nu * static_cast<double>(i)));
    }
    const double a0 = std::hypot(table.at(cosine.data() + 2 * H, 0.0), table.at(sine.data() + 2 * H, 0.0));
    for (const double f : {0.25, 0.5, 0.75}) {
      const double a = std::hypot(table.at(cosine.data() + 2 * H, f), table.at(sine.data() + 2 * H, f));
      EXPECT_NEAR(a, a0, 1e-4) << nu << " " << f;
    }
  }
}

}  // namespace
}  // namespace lmsview::measure
