// The room-acoustic parameters: octave-band filters against the class 1 limits, reverberation
// per band on decays with known reverberation times, energy ratios against their closed forms,
// and the smoothed magnitude response against its analytic value.
#include "room_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <numbers>

#include "octave_bands.h"
#include "smoothed_response.h"
#include "synthetic.h"

namespace lmsview::report {
namespace {

using testing::add_band_decay;
using testing::add_decay;
using testing::add_noise;
using testing::silence;
using testing::through_result_file;

// 60 dB of energy as a natural logarithm: an energy exp(-kDecay t / T) falls 60 dB in T.
const double kDecay = 6.0 * std::log(10.0);  // 13.82

TEST(OctaveBands, MeetClassOneLimitsOfTheFractionalOctaveStandard) {
  // IEC 61260-1:2014, Table 1, class 1: acceptance limits on the relative attenuation (dB,
  // attenuation re the mid-band gain) at normalised frequencies G^x, G = 10^0.3, for octave
  // bands. Inside the band the attenuation may lie between -0.4 dB and an upper limit that
  // widens toward the edge; at the band edge G^(+-1/2) it must lie between 1.2 and 5.3 dB;
  // beyond it the attenuation must reach at least the lower limit. The limits are symmetric
  // in x; breakpoints above the 4000 Hz Nyquist frequency do not apply.
  struct Limit {
    double x;
    double min_db, max_db;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Limit limits[] = {{0.0, -0.4, 0.4},   {0.125, -0.4, 0.5}, {0.25, -0.4, 0.7}, {0.375, -0.4, 1.4},
                          {0.5, 1.2, 5.3},    {1.0, 16.6, inf},   {2.0, 40.5, inf},  {3.0, 60.0, inf},
                          {4.0, 70.0, inf}};
  const double g = octave_ratio();
  for (int b = 0; b < kOctaveBandCount; ++b) {
    const OctaveBandFilter f = octave_band_filter(b);
    EXPECT_NEAR(f.mid_hz, kOctaveBandNominalHz[static_cast<size_t>(b)], 0.03 * f.mid_hz);
    EXPECT_NEAR(f.lower_hz * f.upper_hz, f.mid_hz * f.mid_hz, 1e-6 * f.mid_hz * f.mid_hz);
    const double gain_db = filter_response_db(f, f.mid_hz);
    for (const Limit& l : limits) {
      for (const double side : {-1.0, 1.0}) {
        const double hz = f.mid_hz * std::pow(g, side * l.x);
        if (hz >= kSampleRateHz / 2.0) continue;
        const double attenuation = gain_db - filter_response_db(f, hz);
        SCOPED_TRACE(::testing::Message() << f.nominal_hz << " Hz band at G^" << side * l.x << " = " << hz << " Hz");
        EXPECT_GE(attenuation, l.min_db);
        EXPECT_LE(attenuation, l.max_db);
      }
    }
    // Unity gain in the middle, so that a band's energy ratios and levels are the room's.
    EXPECT_NEAR(gain_db, 0.0, 0.01);
  }
}

TEST(OctaveBands, BackwardFilterIsSteadyInTheLastTapsWhereTheNoiseIsMeasured) {
  // A steady tone at each band's mid frequency: through the filter run backwards, the last
  // kTailTaps (where each band's noise level is measured) carry the tone's full level. A filter
  // starting there from rest is still filling and falls short, most at 125 Hz.
  for (int b = 0; b < kOctaveBandCount; ++b) {
    const OctaveBandFilter f = octave_band_filter(b);
    std::vector<float> tone = silence();
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<float>(0.1 * std::cos(2.0 * std::numbers::pi * f.mid_hz * static_cast<double>(i) / kSampleRateHz + 0.3));
    }
    const auto level_db = [](const std::vector<float>& y, size_t from, size_t to) {
      double sum = 0.0;
      for (size_t i = from; i < to; ++i) sum += static_cast<double>(y[i]) * y[i];
      return 10.0 * std::log10(sum / static_cast<double>(to - from));
    };
    const std::vector<float> y = filter_time_reversed(f, tone);
    const size_t n = y.size(), tail = static_cast<size_t>(kTailTaps);
    const double steady = level_db(y, 1000, 3000);
    EXPECT_NEAR(level_db(y, n - tail, n), steady, 0.1) << f.nominal_hz << " Hz";
    // From rest: the tone reversed, filtered forward, reversed back.
    std::vector<float> reversed(tone.rbegin(), tone.rend());
    std::vector<float> from_rest = filter_forward(f, reversed);
    std::reverse(from_rest.begin(), from_rest.end());
    RecordProperty("from_rest_tail_shortfall_db_" + std::to_string(f.nominal_hz),
                   std::to_string(steady - level_db(from_rest, n - tail, n)));
  }
}

TEST(OctaveBands, KnownDecayPerBandWithinFivePercent) {
  // Band-limited decays, a different reverberation time in each band, all five at once:
  // falling with frequency as in most rooms, and rising, which puts the shortest decay into
  // the 125 Hz band where the filter rings longest. Noise 100 dB under the decays' start.
  struct Case {
    const char* what;
    double rt_s[kOctaveBandCount];
  };
  const Case cases[] = {{"falling with frequency", {0.5, 0.4, 0.3, 0.2, 0.15}},
                        {"rising with frequency", {0.15, 0.2, 0.3, 0.4, 0.5}}};
  for (const Case& c : cases) {
    std::vector<float> w = silence();
    for (int b = 0; b < kOctaveBandCount; ++b) {
      add_band_decay(w, 256, octave_band_filter(b).mid_hz, 0.05, c.rt_s[b]);
    }
    add_noise(w, 0.05 * 1e-5, 3);
    w = through_result_file(w);
    const Analysis a = analyse(w);
    ASSERT_EQ(a.first_arrival, 256);
    const RoomParameters p = room_parameters(w, a);
    for (int b = 0; b < kOctaveBandCount; ++b) {
      const double rt = c.rt_s[b];
      const BandParameters& band = p.bands[static_cast<size_t>(b)];
      SCOPED_TRACE(::testing::Message() << c.what << ": " << kOctaveBandNominalHz[static_cast<size_t>(b)]
                                        << " Hz, RT " << rt << " s, decay range " << band.decay.decay_range_db);
      ASSERT_TRUE(band.decay.edt && band.decay.t20 && band.decay.t30);
      EXPECT_NEAR(band.decay.edt->rt_s, rt, 0.05 * rt);
      EXPECT_NEAR(band.decay.t20->rt_s, rt, 0.05 * rt);
      EXPECT_NEAR(band.decay.t30->rt_s, rt, 0.05 * rt);
      // The energy ratios of each band against the closed forms of its decay (see below). The
      // band's share of the first milliseconds is spread by the filter, most at 125 Hz.
      EXPECT_NEAR(band.ratios.c80_db, 10.0 * std::log10(std::exp(0.08 * kDecay / rt) - 1.0), 0.5);
      EXPECT_NEAR(band.ratios.d50_percent / 100.0, 1.0 - std::exp(-0.05 * kDecay / rt), 0.01);
      EXPECT_NEAR(band.ratios.ts_ms, 1000.0 * rt / kDecay, 1.0);
      // The figures themselves, for --gtest_output=json.
      char figures[160];
      std::snprintf(figures, sizeof figures,
                    "EDT %+.2f%% T20 %+.2f%% T30 %+.2f%% C80 %+.2f dB D50 %+.4f Ts %+.2f ms",
                    100.0 * (band.decay.edt->rt_s / rt - 1.0), 100.0 * (band.decay.t20->rt_s / rt - 1.0),
                    100.0 * (band.decay.t30->rt_s / rt - 1.0),
                    band.ratios.c80_db - 10.0 * std::log10(std::exp(0.08 * kDecay / rt) - 1.0),
                    band.ratios.d50_percent / 100.0 - (1.0 - std::exp(-0.05 * kDecay / rt)),
                    band.ratios.ts_ms - 1000.0 * rt / kDecay);
      RecordProperty(std::string(c.what[0] == 'f' ? "falling_" : "rising_") +
                         std::to_string(kOctaveBandNominalHz[static_cast<size_t>(b)]) + "_hz",
                     figures);
    }
  }
}

TEST(OctaveBands, TooLittleDecayRangeInOneBandGivesNoEstimateThere) {
  // Decays of 0.3 s in every band; noise in the 2 kHz band only, 30 dB under the start: the
  // noise floor is each band's own. (The 1 kHz band shares the band edge at 1.4 kHz, where
  // both filters pass half the power, and gets some of the noise.)
  std::vector<float> w = silence();
  for (int b = 0; b < kOctaveBandCount; ++b) add_band_decay(w, 256, octave_band_filter(b).mid_hz, 0.05, 0.3);
  std::vector<float> hiss = silence();
  add_noise(hiss, 1.0, 9);
  hiss = filter_forward(octave_band_filter(4), filter_forward(octave_band_filter(4), hiss));
  double rms = 0.0;
  for (const float v : hiss) rms += static_cast<double>(v) * v;
  rms = std::sqrt(rms / static_cast<double>(hiss.size()));
  for (size_t i = 0; i < w.size(); ++i) w[i] += static_cast<float>(hiss[i] * 0.05 * std::pow(10.0, -30.0 / 20.0) / rms);
  w = through_result_file(w);
  const RoomParameters p = room_parameters(w, analyse(w));
  for (int b = 0; b < 3; ++b) {
    EXPECT_TRUE(p.bands[static_cast<size_t>(b)].decay.t30.has_value())
        << kOctaveBandNominalHz[static_cast<size_t>(b)] << " Hz: decay range " << p.bands[static_cast<size_t>(b)].decay.decay_range_db;
  }
  const Decay& d = p.bands[kOctaveBandCount - 1].decay;
  EXPECT_LT(d.decay_range_db, kT20DecayRangeDb);
  EXPECT_TRUE(d.edt.has_value()) << d.decay_range_db;
  EXPECT_FALSE(d.t20.has_value());
  EXPECT_FALSE(d.t30.has_value());
}

TEST(EnergyRatios, IdealExponentialDecayMatchesClosedForms) {
  // For an energy exp(-13.82 t / T) from the first arrival on:
  //   C80 = 10 log10(exp(0.08 x 13.82 / T) - 1), D50 = 1 - exp(-0.05 x 13.82 / T), Ts = T / 13.82.
  for (const double rt : {0.15, 0.2, 0.3, 0.4, 0.5}) {
    std::vector<float> w = silence();
    add_decay(w, 256, 0.1, rt, 41);
    w = through_result_file(w);
    const Analysis a = analyse(w);
    const RoomParameters p = room_parameters(w, a);
    const EnergyRatios& r = p.broadband.ratios;
    SCOPED_TRACE(::testing::Message() << "RT " << rt << " s");
    EXPECT_NEAR(r.c80_db, 10.0 * std::log10(std::exp(0.08 * kDecay / rt) - 1.0), 0.2);
    EXPECT_NEAR(r.c50_db, 10.0 * std::log10(std::exp(0.05 * kDecay / rt) - 1.0), 0.2);
    EXPECT_NEAR(r.d50_percent / 100.0, 1.0 - std::exp(-0.05 * kDecay / rt), 0.01);
    EXPECT_NEAR(r.ts_ms, 1000.0 * rt / kDecay, 0.1);
    ASSERT_TRUE(p.broadband.decay.edt.has_value());
    EXPECT_NEAR(p.broadband.decay.edt->rt_s, rt, 0.05 * rt);
    char figures[160];
    std::snprintf(figures, sizeof figures, "C50 %+.3f dB C80 %+.3f dB D50 %+.5f Ts %+.3f ms EDT %+.2f%%",
                  r.c50_db - 10.0 * std::log10(std::exp(0.05 * kDecay / rt) - 1.0),
                  r.c80_db - 10.0 * std::log10(std::exp(0.08 * kDecay / rt) - 1.0),
                  r.d50_percent / 100.0 - (1.0 - std::exp(-0.05 * kDecay / rt)), r.ts_ms - 1000.0 * rt / kDecay,
                  100.0 * (p.broadband.decay.edt->rt_s / rt - 1.0));
    RecordProperty("rt_" + std::to_string(static_cast<int>(rt * 1000.0)) + "_ms", figures);
  }
}

TEST(EnergyRatios, EdgeCases) {
  // All energy in the first 50 ms: no late energy, C infinite, D50 100 %.
  std::vector<float> w = silence();
  w[300] = 0.5f;
  w[500] = 0.25f;
  EnergyRatios r = energy_ratios(w, 300, 4000);
  EXPECT_EQ(r.c80_db, std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.d50_percent, 100.0);
  EXPECT_NEAR(r.ts_ms, 5.0, 1e-9);  // (0.0625 x 200 taps) / 0.3125 = 40 taps
  // The 50 and 80 ms boundaries: a tap at exactly 50 ms after the start is late for C50.
  w = silence();
  w[300] = 1.0f;
  w[700] = 1.0f;
  r = energy_ratios(w, 300, 4000);
  EXPECT_NEAR(r.c50_db, 0.0, 1e-12);
  EXPECT_EQ(r.c80_db, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(energy_ratios(silence(), 0, 4000).c80_db));
}

TEST(Smoothing, CombResponseMatchesItsAnalyticSmoothedValue) {
  // A direct sound and one reflection: |H|^2 = 1 + g^2 + 2 g cos(2 pi f d / fs), notches of
  // 20 log10((1 - g) / (1 + g)) dB every fs / d. Its mean over [lo, hi] is analytic:
  //   1 + g^2 + 2 g (sin(2 pi hi d / fs) - sin(2 pi lo d / fs)) / (2 pi d (hi - lo) / fs).
  constexpr double kGain = 0.8;
  for (const int delay : {8, 37, 150}) {
    std::vector<float> w = silence();
    w[0] = 1.0f;
    w[static_cast<size_t>(delay)] = static_cast<float>(kGain);
    for (const int fraction : {3, 6}) {
      const SmoothedResponse s = smoothed_response(w, fraction);
      ASSERT_EQ(s.frequency_hz.size(), s.magnitude_db.size());
      ASSERT_GE(s.frequency_hz.size(), 180u);
      EXPECT_DOUBLE_EQ(s.frequency_hz.front(), kSmoothingLowestHz);
      EXPECT_LE(s.frequency_hz.back(), kSampleRateHz / 2.0);
      EXPECT_GT(s.frequency_hz.back(), kSampleRateHz / 2.0 / std::pow(2.0, 1.0 / kSmoothingPointsPerOctave));
      double worst = 0.0;
      for (size_t i = 0; i < s.frequency_hz.size(); ++i) {
        const double f = s.frequency_hz[i];
        const double lo = f * std::pow(2.0, -0.5 / fraction);
        const double hi = std::min(f * std::pow(2.0, 0.5 / fraction), kSampleRateHz / 2.0);
        const double k = 2.0 * std::numbers::pi * delay / kSampleRateHz;
        const double mean = 1.0 + kGain * kGain + 2.0 * kGain * (std::sin(k * hi) - std::sin(k * lo)) / (k * (hi - lo));
        worst = std::max(worst, std::fabs(s.magnitude_db[i] - 10.0 * std::log10(mean)));
      }
      EXPECT_LT(worst, 0.5) << "delay " << delay << " taps, 1/" << fraction << " octave";
      RecordProperty("worst_db_delay_" + std::to_string(delay) + "_1_" + std::to_string(fraction), std::to_string(worst));
    }
  }
}

}  // namespace
}  // namespace lmsview::report
