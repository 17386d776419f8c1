// The frequency table against responses whose transfer functions are known in closed form: a
// delay of a fraction of a tap, a two-tap comb, a first-order recursive filter.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "analysis.h"
#include "frequency_table.h"
#include "smoothed_response.h"
#include "synthetic.h"

namespace lmsview::report {
namespace {

namespace spectrum = lmsview::spectrum;

spectrum::FrequencyTable table_of(const std::vector<float>& w, double rate_hz, int octave_divisor = 6) {
  const Analysis a = analyse(w, rate_hz);
  return spectrum::frequency_table(w, rate_hz, a.sub.position, spectrum::smoothed_response(w, octave_divisor, rate_hz));
}

// A delay of whole and fractional taps (a pulse band-limited to 0.45 of the rate): the latency
// removed is the delay, and within the pulse's pass band (up to 0.35 of the rate) the table is
// flat: 0 dB, phase 0, group delay 0. A latency removed with the wrong sign or in the wrong
// unit turns the phase by 360 f d / rate degrees; a fraction of a tap left in, by
// 360 f fraction / rate (over 10 degrees at 0.35 of the rate for 0.1 tap).
TEST(FrequencyTable, ADelayLeavesAFlatResponse) {
  struct Case {
    double delay, rate_hz;
    size_t taps;
    int octave_divisor;
  };
  const Case cases[] = {{296.0, 8000.0, 4000, 6}, {296.3, 8000.0, 4000, 3}, {1000.71, 48000.0, 24000, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    std::vector<float> w(c.taps, 0.0f);
    testing::add_pulse(w, c.delay, 0.5);
    const spectrum::FrequencyTable t = table_of(w, c.rate_hz, c.octave_divisor);
    EXPECT_NEAR(t.latency_samples, c.delay, 1e-4);
    EXPECT_EQ(t.octave_divisor, c.octave_divisor);
    // The pulse's gain is 0.5 / 0.9 (a sinc of 0.9 of the Nyquist band, 0.5 high).
    const double gain_db = 20.0 * std::log10(0.5 / 0.9);
    ASSERT_FALSE(t.frequency_hz.empty());
    EXPECT_DOUBLE_EQ(t.frequency_hz.front(), spectrum::kSmoothingLowestHz);
    EXPECT_LE(t.frequency_hz.back(), c.rate_hz / 2.0);
    EXPECT_GT(t.frequency_hz.back() * std::pow(2.0, 1.0 / spectrum::kSmoothingPointsPerOctave), c.rate_hz / 2.0);
    for (size_t i = 0; i < t.frequency_hz.size() && t.frequency_hz[i] <= 0.35 * c.rate_hz; ++i) {
      SCOPED_TRACE(t.frequency_hz[i]);
      EXPECT_NEAR(t.magnitude_db[i], gain_db, 0.01);
      EXPECT_NEAR(t.magnitude_smoothed_db[i], gain_db, 0.01);
      EXPECT_NEAR(t.phase_deg[i], 0.0, 0.02);
      EXPECT_NEAR(t.phase_smoothed_deg[i], 0.0, 0.02);
      EXPECT_NEAR(t.group_delay_smoothed_ms[i], 0.0, 1e-4);
    }
  }
}

// h = d[n] + g d[n - D]: |H| = |1 + g e^(-j w D)| at every grid frequency, notches of
// 20 log10(1 - |g|) dB at f = (k + 1/2) rate / D (g > 0) or k rate / D (g < 0), so that the
// table's local minima lie at the grid points nearest those frequencies and nowhere else.
TEST(FrequencyTable, ACombHasItsNotchesWhereTheClosedFormPutsThem) {
  struct Case {
    int delay;
    double g;
    int notches_on_grid;  // D = 25, g < 0: 320 Hz is 20 Hz four octaves up, so are 640, 1280, 2560 Hz
  };
  const Case cases[] = {{8, 0.5, 0}, {5, -0.8, 0}, {13, 0.9, 0}, {25, -0.9, 4}};
  const double rate = testing::kRate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    std::vector<float> w(4000, 0.0f);
    w[100] = 1.0f;
    w[100 + static_cast<size_t>(c.delay)] = static_cast<float>(c.g);
    const spectrum::FrequencyTable t = table_of(w, rate);
    const size_t rows = t.frequency_hz.size();
    for (size_t i = 0; i < rows; ++i) {
      const double omega = 2.0 * std::numbers::pi * t.frequency_hz[i] / rate;
      const double closed = 20.0 * std::log10(std::abs(1.0 + c.g * std::polar(1.0, -omega * c.delay)));
      ASSERT_NEAR(t.magnitude_db[i], closed, 0.01) << t.frequency_hz[i] << " Hz";
    }
    // The grid points nearest the notches.
    std::vector<size_t> expected;
    int on_grid = 0;
    const double first = c.g > 0 ? 0.5 : 0.0;
    for (double k = first; k * rate / c.delay < rate / 2.0; k += 1.0) {
      const double notch = k * rate / c.delay;
      if (notch <= spectrum::kSmoothingLowestHz) continue;
      size_t best = 0;
      for (size_t i = 1; i < rows; ++i) {
        if (std::fabs(t.frequency_hz[i] - notch) < std::fabs(t.frequency_hz[best] - notch)) best = i;
      }
      expected.push_back(best);
      // A notch on a grid point shows its whole depth.
      if (std::fabs(t.frequency_hz[best] - notch) < 1e-9 * notch) {
        EXPECT_NEAR(t.magnitude_db[best], 20.0 * std::log10(1.0 - std::fabs(c.g)), 0.01) << notch << " Hz";
        ++on_grid;
      }
    }
    std::vector<size_t> minima;
    for (size_t i = 1; i + 1 < rows; ++i) {
      if (t.magnitude_db[i] < t.magnitude_db[i - 1] && t.magnitude_db[i] < t.magnitude_db[i + 1]) minima.push_back(i);
    }
    EXPECT_EQ(minima, expected);
    EXPECT_EQ(on_grid, c.notches_on_grid);

    // The smoothed phase is that of the mean of the advanced closed form over the window's
    // bins (f 2^(-1/12) to f 2^(1/12), the transform's 1 / kTableTransformSeconds Hz apart):
    // the comb's second term averages towards zero there as the window spans its periods.
    const double bin_hz = 1.0 / spectrum::kTableTransformSeconds;
    for (size_t i = 0; i < rows; ++i) {
      const double f = t.frequency_hz[i];
      const double lo_bins = f * std::pow(2.0, -1.0 / 12.0) / bin_hz;
      const double hi_bins = std::min(f * std::pow(2.0, 1.0 / 12.0), rate / 2.0) / bin_hz;
      // An edge on a bin (20, 40, 80 Hz ...) falls either side of it by rounding: not these.
      if (std::fabs(lo_bins - std::round(lo_bins)) < 1e-6 || std::fabs(hi_bins - std::round(hi_bins)) < 1e-6) continue;
      const double lo = std::ceil(lo_bins), hi = std::floor(hi_bins);
      std::complex<double> sum = 0.0;
      for (double k = lo; k <= hi; k += 1.0) {
        const double omega = 2.0 * std::numbers::pi * k * bin_hz / rate;
        sum += (std::polar(1.0, -omega * 100.0) + c.g * std::polar(1.0, -omega * (100.0 + c.delay))) *
               std::polar(1.0, omega * t.latency_samples);
      }
      const double expected_deg = std::arg(sum) * 180.0 / std::numbers::pi;
      const double turns = std::round((t.phase_smoothed_deg[i] - expected_deg) / 360.0);
      ASSERT_NEAR(t.phase_smoothed_deg[i] - 360.0 * turns, expected_deg, 0.01) << f << " Hz";
    }
  }
}

// y[n] = x[n] + a y[n - 1], h[n] = a^n: H = 1 / (1 - a e^(-jw)), phase
// -atan2(a sin w, 1 - a cos w), group delay (a cos w - a^2) / (1 - 2 a cos w + a^2) taps; the
// table's phase is advanced by the latency L it states (360 f L / rate degrees) and its group
// delay lessened by L. The smoothed phase and group delay are of the response averaged over a
// sixth of an octave, so they follow the closed form less closely where it bends fastest (for
// a = -0.5 the phase within 1 degree near 0.45 of the rate); the group delay within 4 us, for
// a = 0.9 (1.06 ms near DC, bending fastest there) within 40 us, and a tenth of it more at the
// first point, where the difference is one-sided.
TEST(FrequencyTable, AFirstOrderFilterFollowsItsClosedForm) {
  struct Case {
    double a;
    double phase_tolerance_deg, smoothed_phase_tolerance_deg, group_delay_tolerance_ms;
  };
  const Case cases[] = {{0.9, 0.001, 0.25, 0.04}, {-0.5, 0.001, 1.0, 0.004}, {0.3, 0.001, 0.1, 0.004}};
  const double rate = testing::kRate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    std::vector<float> w(4000, 0.0f);
    for (size_t n = 0; n < w.size(); ++n) w[n] = static_cast<float>(std::pow(c.a, static_cast<double>(n)));
    const spectrum::FrequencyTable t = table_of(w, rate);
    const double l = t.latency_samples;
    EXPECT_LT(std::fabs(l), 0.5) << "the peak is tap 0";
    double worst_phase = 0, worst_smoothed = 0, worst_delay = 0;
    for (size_t i = 0; i < t.frequency_hz.size(); ++i) {
      const double omega = 2.0 * std::numbers::pi * t.frequency_hz[i] / rate;
      const std::complex<double> h = 1.0 / (1.0 - c.a * std::polar(1.0, -omega));
      const double phase = (std::arg(h) + omega * l) * 180.0 / std::numbers::pi;
      const double delay_taps = (c.a * std::cos(omega) - c.a * c.a) / (1.0 - 2.0 * c.a * std::cos(omega) + c.a * c.a);
      const double delay_ms = 1000.0 * (delay_taps - l) / rate;
      EXPECT_NEAR(t.magnitude_db[i], 20.0 * std::log10(std::abs(h)), 0.001);
      worst_phase = std::max(worst_phase, std::fabs(t.phase_deg[i] - phase));
      // The smoothed columns where the window is whole (near the Nyquist frequency it is
      // one-sided), for the group delay at the next grid point too.
      const double next_window_top = t.frequency_hz[i] * std::pow(2.0, 1.0 / spectrum::kSmoothingPointsPerOctave + 1.0 / 12.0);
      if (next_window_top > rate / 2.0) continue;
      worst_smoothed = std::max(worst_smoothed, std::fabs(t.phase_smoothed_deg[i] - phase));
      // The first point's difference is one-sided: a tenth of the delay more.
      const double delay_error = std::fabs(t.group_delay_smoothed_ms[i] - delay_ms) - (i == 0 ? 0.1 * std::fabs(delay_ms) : 0.0);
      worst_delay = std::max(worst_delay, delay_error);
    }
    EXPECT_LT(worst_phase, c.phase_tolerance_deg);
    EXPECT_LT(worst_smoothed, c.smoothed_phase_tolerance_deg);
    EXPECT_LT(worst_delay, c.group_delay_tolerance_ms);
  }
}

}  // namespace
}  // namespace lmsview::report
