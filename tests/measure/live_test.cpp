// The live window's figures without a window: the per-frequency noise of the period average
// against white noise's closed form, and the impulse panel's range on a decay of known time
// constant at a known noise level, and key p's phase and group delay drawn on a canvas where
// the closed forms of a fractional delay and a two-tap comb put them.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "canvas.h"
#include "live_view.h"
#include "model_reading.h"
#include "period_noise.h"
#include "snr_bands.h"

namespace lmsview::measure {
namespace {

// A periodic excitation period of L samples (any fixed noise will do: the estimator only needs
// its transform) and a microphone of `periods` periods of it times `gain` plus white noise.
struct Loop {
  int64_t L;
  std::vector<float> x;
  std::vector<float> d;
  Loop(int64_t period, int periods, double gain, double sigma, uint32_t seed) : L(period), x(static_cast<size_t>(period)) {
    std::mt19937 g(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    for (float& v : x) v = static_cast<float>(0.1 * n(g));  // RMS 0.1: -20 dBFS
    for (int p = 0; p < periods; ++p)
      for (int64_t i = 0; i < L; ++i) d.push_back(static_cast<float>(gain * x[static_cast<size_t>(i)] + sigma * n(g)));
  }
  double x_power_mean() const {  // the mean |X_k|^2 over the bins is L * the mean square
    double e = 0.0;
    for (float v : x) e += double(v) * v;
    return e;
  }
};

// The mean and the variance over the bins (DC and Nyquist left out: real bins, twice the spread).
void bin_figures(const PeriodNoise& n, double scale, double& mean, double& variance) {
  double s = 0.0, s2 = 0.0;
  const int64_t k1 = n.bins() - 1;
  for (int64_t k = 1; k < k1; ++k) {
    const double v = n.noise_power(k) / scale;
    s += v;
    s2 += v * v;
  }
  mean = s / static_cast<double>(k1 - 1);
  variance = s2 / static_cast<double>(k1 - 1) - mean * mean;
}

TEST(PeriodNoise, WhiteNoiseGivesItsPowerPerBinAndFallsWithTheAverage) {
  // 24 periods in turns of 8: the pairs are periods 2-7, 10-15, 18-23 (the stream's first and
  // each turn's first are left out, and a pair needs its predecessor): 18 pairs.
  const int64_t L = 4096;
  const double sigma = 0.01;
  Loop loop(L, 24, 0.7, sigma, 5);
  PeriodNoise noise(L, 8, loop.x.data());
  // In uneven pieces, as the drain hands them over.
  for (size_t i = 0; i < loop.d.size();) {
    const size_t n = std::min<size_t>(loop.d.size() - i, 1000 + i % 777);
    noise.push(loop.d.data() + i, static_cast<int64_t>(n));
    i += n;
  }
  ASSERT_EQ(noise.pairs(), 18);
  // E N_k = L sigma^2 for white noise (unnormalised DFT of one period). Each bin's estimate
  // is (1 / 2P) sum of |E_p|^2 over the P = 18 differences; Var |E_p|^2 = (2N)^2, and two
  // consecutive differences share a period (covariance of E: -N), so Cov = N^2. Three runs of
  // six: Var = 3 (6 x 4 + 2 x 5) N^2 / (4 x 18^2) = 102 / 1296 N^2 (independent pairs would
  // give 1/18 = 72 / 1296).
  double mean = 0.0, variance = 0.0;
  bin_figures(noise, static_cast<double>(L) * sigma * sigma, mean, variance);
  EXPECT_NEAR(mean, 1.0, 0.02);
  EXPECT_NEAR(variance, 102.0 / 1296.0, 0.12 * 102.0 / 1296.0);
  // U_k = N_k / (K |X_k|^2): the mean over the bins of U_k |X_k|^2 K is again L sigma^2, and
  // with |X|^2 about L x rms^2 U falls as 1 / K (3 dB per doubling).
  double u_mean = 0.0;
  for (int64_t k = 1; k < noise.bins() - 1; ++k) u_mean += noise.uncertainty(k, 16);
  u_mean /= static_cast<double>(noise.bins() - 2);
  const double x_rms2 = loop.x_power_mean() / static_cast<double>(L);
  // mean of N_k / |X_k|^2 is not N / mean |X|^2 (|X_k|^2 varies from bin to bin for a
  // Gaussian period): a loose check of the scale, then the exact 1/K law bin by bin.
  EXPECT_GT(u_mean * 16.0 * x_rms2 / (sigma * sigma), 0.9);
  for (int64_t k : {1, 100, 2047}) EXPECT_DOUBLE_EQ(noise.uncertainty(k, 4), 2.0 * noise.uncertainty(k, 8));
}

TEST(PeriodNoise, ARepeatingSignalIsNotNoise) {
  // Anything that repeats every period (the response, a distortion, a foreign signal of the
  // same period) cancels in the differences.
  const int64_t L = 1024;
  Loop loop(L, 16, 0.9, 0.0, 7);
  PeriodNoise noise(L, 8, loop.x.data());
  noise.push(loop.d.data(), static_cast<int64_t>(loop.d.size()));
  ASSERT_EQ(noise.pairs(), 12);
  for (int64_t k = 0; k < noise.bins(); ++k) ASSERT_EQ(noise.noise_power(k), 0.0) << k;
}

TEST(PeriodNoise, SpoiltPeriodsAndOutOfLinePairsAreLeftOut) {
  const int64_t L = 2048;
  const double sigma = 0.01;
  Loop loop(L, 16, 0.5, sigma, 9);
  // A slam in period 4: the pairs 3-4 and 4-5 are out of line (the path watch's rule).
  for (int64_t i = 4 * L + 100; i < 4 * L + 300; ++i) loop.d[static_cast<size_t>(i)] += 0.8f;
  PeriodNoise noise(L, 8, loop.x.data());
  // Period 11 is lost in part: the pairs 10-11 and 11-12 go.
  noise.push(loop.d.data(), 11 * L + 5);
  noise.skip(10);
  noise.push(loop.d.data() + 11 * L + 15, 5 * L - 15);
  // Pairs of 2-7 and 10-15: 6 + 6, less 2 for the slam and 2 for the loss.
  EXPECT_EQ(noise.pairs(), 8);
  double mean = 0.0, variance = 0.0;
  bin_figures(noise, static_cast<double>(L) * sigma * sigma, mean, variance);
  EXPECT_NEAR(mean, 1.0, 0.03);
}

TEST(SnrBands, ThirdOctavesOfAFlatResponseOverWhiteNoise) {
  // An impulse of A per period has the flat |X_k|^2 = A^2 of the real excitation. Through a
  // gain g and white noise s2: N_k = L s2, U_k = L s2 / (K A^2), |H_k|^2 = g^2, so every band's
  // SNR is 10 log10(g^2 K A^2 / (L s2)).
  const int64_t L = 4096, rate = 8000, K = 10;
  const double A = 0.1 * std::sqrt(static_cast<double>(L)), g = 0.5, sigma = 0.01;
  std::vector<float> x(static_cast<size_t>(L), 0.0f);
  x[0] = static_cast<float>(A);
  std::mt19937 gen(11);
  std::normal_distribution<double> n(0.0, sigma);
  PeriodNoise noise(L, 8, x.data());
  std::vector<float> d(static_cast<size_t>(L));
  for (int p = 0; p < 24; ++p) {
    for (int64_t i = 0; i < L; ++i) d[static_cast<size_t>(i)] = static_cast<float>(g * x[static_cast<size_t>(i)] + n(gen));
    noise.push(d.data(), L);
  }
  std::vector<double> model(static_cast<size_t>(L), 0.0);
  model[5] = g;
  const double expected = 10.0 * std::log10(g * g * K * A * A / (static_cast<double>(L) * sigma * sigma));
  const std::vector<BandSnr> bands = snr_by_third_octave(model, noise, K, rate);
  // 20 Hz (its band holds bins at 1.95 Hz) to the last centre under 4000 Hz: 3150 Hz.
  ASSERT_FALSE(bands.empty());
  EXPECT_NEAR(bands.front().centre_hz, 1000.0 * std::pow(2.0, -17.0 / 3.0), 1e-9);
  EXPECT_NEAR(bands.back().centre_hz, 1000.0 * std::pow(2.0, 5.0 / 3.0), 1e-9);
  EXPECT_EQ(bands.size(), 23u);
  for (const BandSnr& b : bands) {
    // Each band averages (bins x 18 pairs) noise powers: within 0.5 dB from 200 Hz up.
    if (b.centre_hz >= 200.0) {
      EXPECT_NEAR(b.snr_db, expected, 0.5) << b.centre_hz;
    }
  }
  EXPECT_EQ(frequency_table_path("x.wav"), "x.csv");
  EXPECT_EQ(frequency_table_path("dir.v/take.WAV"), "dir.v/take.csv");
  EXPECT_EQ(frequency_table_path("take"), "take.csv");
}

TEST(LiveView, ImpulseRangeRunsFromTheArrivalToWhereTheDecayMeetsTheNoise) {
  // An exponential decay from tap 400 (amplitude e^(-t/tau), random signs) over white noise of
  // sigma: its energy per sample e^(-2t/tau) meets 10 sigma^2 (the range's rule, 10 ms blocks)
  // at t = tau/2 ln(1 / (10 sigma^2)).
  const int64_t rate = 8000, L = 8000, start = 400;
  const double tau = 400.0, sigma = 1e-3;
  std::mt19937 g(3);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<float> w(static_cast<size_t>(L));
  for (int64_t i = 0; i < L; ++i) {
    double v = sigma * n(g);
    if (i >= start) v += (g() & 1 ? 1.0 : -1.0) * std::exp(-static_cast<double>(i - start) / tau);
    w[static_cast<size_t>(i)] = static_cast<float>(v);
  }
  w[start] = 1.5f;  // the peak
  const TapRange r = impulse_range(w, start, rate, false);
  EXPECT_EQ(r.first, start - rate / 1000);  // 1 ms before the arrival
  const double meets = static_cast<double>(start) + tau / 2.0 * std::log(1.0 / (10.0 * sigma * sigma));
  // The block that holds it, 2 ms on; the decay's own spread moves it a block either way.
  EXPECT_NEAR(static_cast<double>(r.last), meets + 80.0 / 2.0 + 16.0, 120.0);
  const TapRange whole = impulse_range(w, start, rate, true);
  EXPECT_EQ(whole.first, 0);
  EXPECT_EQ(whole.last, L);
  // A lone tap in silence: at least 10 ms shown.
  std::vector<float> wire(static_cast<size_t>(L), 0.0f);
  wire[300] = 1.0f;
  const TapRange lone = impulse_range(wire, 300, rate, false);
  EXPECT_EQ(lone.first, 292);
  EXPECT_GE(lone.last - lone.first, 80);
  EXPECT_LE(lone.last - lone.first, 120);
}

TEST(LiveView, AxisTopIsTenDecibelsOverThePeakRoundedToTen) {
  const struct {
    double peak, top;
  } cases[] = {{0.0, 10.0}, {4.9, 10.0}, {5.1, 20.0}, {-4.9, 10.0}, {-5.1, 0.0}, {-6.02, 0.0}, {-36.0, -30.0}};
  for (const auto& c : cases) EXPECT_EQ(axis_top_db(c.peak), c.top) << c.peak;
}

TEST(LiveView, OverlayAxisCoversTheValuesInRoundSteps) {
  const double nan = std::nan("");
  const struct {
    Overlay o;
    std::vector<double> values;
    double bottom, top;
  } cases[] = {
      {Overlay::phase, {}, -180.0, 180.0},
      {Overlay::phase, {-10.0, 5.0, nan}, -180.0, 180.0},
      {Overlay::phase, {-180.0, 180.0}, -180.0, 180.0},
      {Overlay::phase, {-181.0, 10.0}, -360.0, 180.0},
      {Overlay::phase, {-20.0, 400.0}, -180.0, 540.0},
      {Overlay::group_delay, {}, -0.1, 0.1},
      {Overlay::group_delay, {0.3, -0.05}, -0.5, 0.5},
      {Overlay::group_delay, {-0.75, 0.25}, -1.0, 1.0},
      {Overlay::group_delay, {1.0}, -1.0, 1.0},
      {Overlay::group_delay, {0.2, -1.01, nan}, -2.0, 2.0},
      {Overlay::group_delay, {37.0}, -50.0, 50.0},
  };
  for (const auto& c : cases) {
    const AxisRange a = overlay_axis(c.o, c.values);
    EXPECT_DOUBLE_EQ(a.bottom, c.bottom) << c.values.size();
    EXPECT_DOUBLE_EQ(a.top, c.top) << c.values.size();
  }
  EXPECT_EQ(next_overlay(Overlay::none), Overlay::phase);
  EXPECT_EQ(next_overlay(Overlay::phase), Overlay::group_delay);
  EXPECT_EQ(next_overlay(Overlay::group_delay), Overlay::none);
}

// A frame of a model as the window gets it (8000 Hz, 4000 taps), read as the measurement does.
LiveFrame frame_of(std::vector<float> w) {
  LiveFrame f;
  f.rate = 8000;
  f.taps = static_cast<int64_t>(w.size());
  f.has_model = f.found = true;
  f.reading = read_model(w);
  f.model = std::move(w);
  return f;
}

// The overlay's row nearest `want` in the frequency panel's column of `hz`; -1: none.
int overlay_row(const Canvas& c, const LiveFrame& f, double hz, int want) {
  const int x = static_cast<int>(std::lround(frequency_x(hz, f.rate, f.taps)));
  int best = -1;
  for (int y = kFrequency.top; y <= kFrequency.bottom; ++y)
    if (c.pixel(x, y) == kOverlayColour && (best < 0 || std::abs(y - want) < std::abs(best - want))) best = y;
  return best;
}

int row_on_axis(double top, double bottom, double v) {
  return static_cast<int>(std::lround(kFrequency.top + (top - v) / (top - bottom) * (kFrequency.bottom - kFrequency.top)));
}

bool caption_is(const Canvas& c, const std::string& s) {
  Canvas glyphs(static_cast<int>(8 * s.size()), 8);
  glyphs.text(0, 0, s, 1);
  for (int dy = 0; dy < 8; ++dy)
    for (int dx = 0; dx < glyphs.width(); ++dx)
      if ((c.pixel(kFrequency.left + dx, kOverlayTextY + dy) == kOverlayColour) != (glyphs.pixel(dx, dy) == 1)) return false;
  return true;
}

TEST(LiveView, TimeLineSpansTheAudioInRoundStepsAndMarksEachPathChange) {
  const struct {
    double seconds, span;
  } cases[] = {{0.0, 10.0}, {9.5, 10.0}, {10.0, 10.0}, {10.1, 20.0}, {20.0, 20.0}, {37.0, 50.0}, {51.0, 100.0},
               {999.0, 1000.0}, {std::nan(""), 10.0}};
  for (const auto& c : cases) EXPECT_EQ(timeline_span(c.seconds), c.span) << c.seconds;
  // Drawn: the marks where t / T puts them across the 620 columns, the audio so far filled.
  LiveFrame f;
  f.seconds = 7.0;
  f.path_changes = {{2.5}, {4.0}};
  Canvas c(kLiveWidth, kLiveHeight);
  draw_live(c, f, ViewState{});
  const int mid = (kTimeLine.top + kTimeLine.bottom) / 2;
  for (int x = kTimeLine.left + 1; x < kTimeLine.right; ++x) {
    const bool mark = x == 440 + 155 || x == 440 + 248;  // 2.5 / 10 and 4 / 10 of 620
    const int want = mark ? kMarkColour : x <= 440 + 434 ? kGridColour : kBackgroundColour;  // 7 / 10
    ASSERT_EQ(c.pixel(x, mid), want) << x;
  }
}

TEST(LiveView, PhaseOfAFractionalDelayIsFlatAtZeroOnceItsLatencyIsRemoved) {
  // A Blackman-windowed sinc delayed by 1200.3 taps: left with the whole-sample latency only,
  // its phase would fall 360 f 0.3 / rate degrees (-45 at 3 kHz).
  const double d = 1200.3;
  std::vector<float> w(4000, 0.0f);
  for (int i = 1200 - 64; i <= 1200 + 64; ++i) {
    const double t = i - d;
    const double win = 0.42 + 0.5 * std::cos(std::numbers::pi * t / 65.0) + 0.08 * std::cos(2.0 * std::numbers::pi * t / 65.0);
    w[static_cast<size_t>(i)] = static_cast<float>(win * std::sin(std::numbers::pi * t) / (std::numbers::pi * t));
  }
  const LiveFrame f = frame_of(w);
  ASSERT_NEAR(f.reading.latency_fine, d, 0.02);  // the band-limited peak reading: 0.012 off here
  Canvas c(kLiveWidth, kLiveHeight);
  ViewState v;
  v.overlay = Overlay::phase;
  draw_live(c, f, v);
  EXPECT_TRUE(caption_is(c, "phase -180 .. 180 deg (key p)"));
  const int want = row_on_axis(180.0, -180.0, 0.0);
  for (double hz : {25.0, 100.0, 400.0, 1000.0, 2000.0, 3000.0}) {
    EXPECT_NEAR(overlay_row(c, f, hz, want), want, 2) << hz << " Hz";  // 0.02 taps: 2.7 deg at 3 kHz
  }
  // Key p's first state draws no overlay.
  v.overlay = Overlay::none;
  draw_live(c, f, v);
  for (int y = kFrequency.top; y <= kFrequency.bottom; ++y)
    for (int x = kFrequency.left; x <= kFrequency.right; ++x) ASSERT_NE(c.pixel(x, y), kOverlayColour) << x << "," << y;
}

TEST(LiveView, GroupDelayOfACombIsWhereItsSmoothedClosedFormPutsIt) {
  // 1 + a z^-D at tap 1000: the mean complex response over a 1/6-octave window [f1, f2] is
  //   M = 1 + a (e^(-j w f1) - e^(-j w f2)) / (j w (f2 - f1)),  w = 2 pi D / rate,
  // its phase (within +-90 degrees for a < 1) differenced between the grid's neighbours as the
  // table does: tau_i = -(phi_(i+1) - phi_(i-1)) / (2 pi (f_(i+1) - f_(i-1))), less the part of
  // a sample the window reads the latency off by (the second tap pulls the interpolated peak).
  const double a = 0.5, D = 6.0, rate = 8000.0;
  std::vector<float> w(4000, 0.0f);
  w[1000] = 1.0f;
  w[1000 + static_cast<size_t>(D)] = static_cast<float>(a);
  const LiveFrame f = frame_of(w);
  const double pull_ms = 1000.0 * (f.reading.latency_fine - 1000.0) / rate;
  auto phase = [&](double hz) {
    const double f1 = hz * std::pow(2.0, -1.0 / 12.0), f2 = std::min(hz * std::pow(2.0, 1.0 / 12.0), rate / 2.0);
    const double om = 2.0 * std::numbers::pi * D / rate;
    const std::complex<double> m =
        1.0 + a * (std::polar(1.0, -om * f1) - std::polar(1.0, -om * f2)) / (std::complex<double>(0.0, 1.0) * om * (f2 - f1));
    return std::arg(m);
  };
  Canvas c(kLiveWidth, kLiveHeight);
  ViewState v;
  v.overlay = Overlay::group_delay;
  draw_live(c, f, v);
  // The deepest dip, at the notches (odd multiples of rate / 2D = 667 Hz): about -D a / (1 - a)
  // = -0.75 ms, so the axis runs -1 .. 1 ms.
  ASSERT_TRUE(caption_is(c, "group delay -1 .. 1 ms (key p)"));
  int checked = 0;
  for (int i = 24; 20.0 * std::pow(2.0, (i + 1) / 24.0) < rate / 2.0; i += 2) {  // grid points from 40 Hz
    const double lo = 20.0 * std::pow(2.0, (i - 1) / 24.0), hz = 20.0 * std::pow(2.0, i / 24.0),
                 hi = 20.0 * std::pow(2.0, (i + 1) / 24.0);
    const double tau_ms = -1000.0 * (phase(hi) - phase(lo)) / (2.0 * std::numbers::pi * (hi - lo)) - pull_ms;
    const int want = row_on_axis(1.0, -1.0, tau_ms);
    EXPECT_NEAR(overlay_row(c, f, hz, want), want, 1) << hz << " Hz: " << tau_ms << " ms";
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

}  // namespace
}  // namespace lmsview::measure
