// The room-acoustic parameters: octave-band filters against the class 1 limits, reverberation
// per band on decays with known reverberation times, energy ratios against their closed forms,
// and the smoothed magnitude response against its analytic value.
#include "room_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <numbers>

#include "octave_bands.h"
#include "analysis.h"
#include "smoothed_response.h"
#include "synthetic.h"

namespace lmsview::report {
namespace {

namespace spectrum = lmsview::spectrum;

using testing::add_band_decay;
using testing::add_decay;
using testing::add_noise;
using testing::silence;
using testing::through_result_file;

// 60 dB of energy as a natural logarithm: an energy exp(-kDecay t / T) falls 60 dB in T.
const double kDecay = 6.0 * std::log(10.0);  // 13.82

// The rates a response may come at, from a result file's to the highest the reader takes.
constexpr double kRates[] = {8000.0, 44100.0, 48000.0, 96000.0, 192000.0};

TEST(OctaveBands, TheBandsAtEachRate) {
  // From 63 Hz up to the highest band whose upper edge lies under 0.45 of the rate.
  EXPECT_EQ(band_centres(8000.0, kOctaveBands).size(), 6u);   // 63 Hz .. 2 kHz (4 kHz reaches 5.6 kHz)
  EXPECT_EQ(band_centres(8000.0, kOctaveBands).back().nominal_hz, 2000.0);
  for (const double rate : {44100.0, 48000.0}) {
    const auto bands = band_centres(rate, kOctaveBands);
    ASSERT_EQ(bands.size(), 8u) << rate;
    EXPECT_EQ(bands.front().nominal_hz, 63.0);
    EXPECT_EQ(bands.back().nominal_hz, 8000.0);  // 16 kHz reaches 22.4 kHz
  }
  EXPECT_EQ(band_centres(192000.0, kOctaveBands).back().nominal_hz, 31500.0);  // 63 kHz reaches 89 kHz
  const auto thirds = band_centres(48000.0, kThirdOctaveBands);
  EXPECT_EQ(thirds.front().nominal_hz, 63.0);
  EXPECT_EQ(thirds.back().nominal_hz, 16000.0);  // 20 kHz reaches 22.4 kHz
  EXPECT_EQ(thirds.size(), 25u);
  EXPECT_EQ(band_name(31500.0), "31.5 kHz");
  EXPECT_EQ(band_name(63.0), "63 Hz");
  // Each resolution by its command-line name, and no other.
  for (const BandResolution* r : kBandResolutions) EXPECT_EQ(band_resolution(r->option), r);
  EXPECT_EQ(band_resolution("third")->bands_per_octave, 3);
  EXPECT_EQ(band_resolution("sixth"), nullptr);
  EXPECT_THROW(band_centres(100.0, kOctaveBands), std::invalid_argument);
}

TEST(OctaveBands, MeetClassOneLimitsOfTheFractionalOctaveStandardAtEveryRate) {
  // IEC 61260-1:2014, Table 1, class 1: acceptance limits on the relative attenuation (dB,
  // attenuation re the mid-band gain) at the octave band's normalised frequencies G^x,
  // G = 10^0.3. Inside the band the attenuation may lie between -0.4 dB and an upper limit
  // that widens toward the edge; at the band edge it must lie between 1.2 and 5.3 dB; beyond
  // it the attenuation must reach at least the lower limit. The limits are symmetric in x. A
  // 1/b-octave band's breakpoints are the octave's moved towards the middle:
  // 1 + (G^(1/(2b)) - 1) / (G^(1/2) - 1) (G^x - 1) above it, the reciprocal below.
  // Both the single pass (decays) and the zero-phase pair, power |H|^4 (energy ratios), are held
  // to them; breakpoints above the Nyquist frequency do not apply.
  struct Limit {
    double x;
    double min_db, max_db;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Limit limits[] = {{0.0, -0.4, 0.4},   {0.125, -0.4, 0.5}, {0.25, -0.4, 0.7}, {0.375, -0.4, 1.4},
                          {0.5, 1.2, 5.3},    {1.0, 16.6, inf},   {2.0, 40.5, inf},  {3.0, 60.0, inf},
                          {4.0, 70.0, inf}};
  const double g = octave_ratio();
  for (const double rate : kRates) {
    for (const BandResolution* resolution : kBandResolutions) {
      const int fraction = resolution->bands_per_octave;
      for (const BandFilter& f : band_filters(rate, *resolution)) {
        EXPECT_NEAR(f.mid_hz, f.nominal_hz, 0.03 * f.mid_hz);
        EXPECT_NEAR(f.lower_hz * f.upper_hz, f.mid_hz * f.mid_hz, 1e-6 * f.mid_hz * f.mid_hz);
        const auto single = [&](double hz) { return filter_response_db(f.single, rate, hz); };
        const auto pair = [&](double hz) { return 2.0 * filter_response_db(f.zero_phase, rate, hz); };
        for (const auto& [what, response] : {std::pair<const char*, std::function<double(double)>>{"single", single},
                                             {"zero-phase pair", pair}}) {
          const double gain_db = response(f.mid_hz);
          // Unity gain in the middle, so that a band's energy ratios and levels are the room's.
          EXPECT_NEAR(gain_db, 0.0, 1e-9);
          for (const Limit& l : limits) {
            const double upper = 1.0 + (std::pow(g, 1.0 / (2.0 * fraction)) - 1.0) / (std::sqrt(g) - 1.0) *
                                           (std::pow(g, l.x) - 1.0);
            for (const double ratio : {1.0 / upper, upper}) {
              const double hz = f.mid_hz * ratio;
              if (hz >= rate / 2.0) continue;
              const double attenuation = gain_db - response(hz);
              SCOPED_TRACE(::testing::Message() << rate << " Hz, 1/" << fraction << " octave " << f.nominal_hz
                                                << " Hz, " << what << ", at " << hz << " Hz (x " << l.x << ")");
              EXPECT_GE(attenuation, l.min_db);
              EXPECT_LE(attenuation, l.max_db);
            }
          }
        }
      }
    }
  }
}

TEST(OctaveBands, BackwardFilterIsSteadyInTheLastTapsWhereTheNoiseIsMeasured) {
  // A steady tone at each band's mid frequency: through the filter run backwards, the last
  // 50 ms (where each band's noise level is measured) carry the tone's full level. A filter
  // starting there from rest is still filling and falls short, by more the narrower the band;
  // the comparison shows that the warm-up is what keeps the low bands right.
  const int64_t tail = taps_at(kTailSeconds, testing::kRate);
  for (const BandFilter& f : band_filters(testing::kRate, kOctaveBands)) {
    std::vector<float> tone = silence();
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<float>(0.1 * std::cos(2.0 * std::numbers::pi * f.mid_hz * static_cast<double>(i) / testing::kRate + 0.3));
    }
    const auto level_db = [](const std::vector<float>& y, size_t from, size_t to) {
      double sum = 0.0;
      for (size_t i = from; i < to; ++i) sum += static_cast<double>(y[i]) * y[i];
      return 10.0 * std::log10(sum / static_cast<double>(to - from));
    };
    const std::vector<float> y = filter_time_reversed(f, tone);
    const size_t n = y.size(), t = static_cast<size_t>(tail);
    const double steady = level_db(y, 1000, 3000);
    EXPECT_NEAR(level_db(y, n - t, n), steady, 0.1) << f.nominal_hz << " Hz";
    // From rest: the tone reversed, filtered forward, reversed back.
    std::vector<float> reversed(tone.rbegin(), tone.rend());
    std::vector<float> from_rest = filter_forward(f.single, reversed);
    std::reverse(from_rest.begin(), from_rest.end());
    const double shortfall = steady - level_db(from_rest, n - t, n);
    if (f.nominal_hz <= 125.0) {
      EXPECT_GT(shortfall, 0.5) << f.nominal_hz << " Hz: the warm-up would not matter";
    }
    RecordProperty("from_rest_tail_shortfall_db_" + std::to_string(static_cast<int>(f.nominal_hz)), std::to_string(shortfall));
  }
}

// How close a band's energy ratios come to their closed forms (mean of realisations where the
// decay is noise): within 1 dB from 500 Hz up, 1.5 dB at 250 Hz, 3 dB at 125 and 63 Hz; D50
// within the per cent that C50's tolerance gives, at least one point; Ts within 2 ms, 8 ms at
// 125 Hz and below.
struct Tolerance {
  double db, d50_percent, ts_ms;
};
Tolerance tolerance(double hz, double c50_db, double d50_percent) {
  const double db = hz >= 500 ? 1.0 : hz >= 250 ? 1.5 : 3.0;
  const double d50 = std::max(1.0, 100.0 / (1.0 + std::pow(10.0, -(c50_db + db) / 10.0)) - d50_percent);
  return {db, std::max(d50, d50_percent - 100.0 / (1.0 + std::pow(10.0, -(c50_db - db) / 10.0))),
          hz >= 250 ? 2.0 : 8.0};
}

// A decay per band, the same continuous-time response at any rate.
std::vector<float> band_decays(double rate, const std::vector<std::pair<double, double>>& mid_and_rt, double seconds) {
  std::vector<float> w = silence(static_cast<size_t>(seconds * rate));
  const auto start = static_cast<int64_t>(0.032 * rate);
  for (const auto& [mid, rt] : mid_and_rt) add_band_decay(w, start, mid, 0.05, rt, rate);
  add_noise(w, 0.05 * 1e-5, 3);
  return w;
}

TEST(OctaveBands, KnownDecayPerBandWithinFivePercent) {
  // Band-limited decays, a different reverberation time in each band, all at once: falling
  // with frequency as in most rooms, and rising, which puts the shortest decay into the lowest
  // band where the filter rings longest. Noise 100 dB under the decays' start. A result file's
  // 0.5 s at 8 kHz (63 Hz to 2 kHz) and 1 s at 48 kHz (63 Hz to 8 kHz).
  struct Case {
    const char* what;
    double rate;
    double seconds;
    std::vector<double> rt_s;  // from 63 Hz up
  };
  const Case cases[] = {{"falling with frequency", 8000.0, 0.5, {0.5, 0.5, 0.4, 0.3, 0.2, 0.15}},
                        {"rising with frequency", 8000.0, 0.5, {0.2, 0.15, 0.2, 0.3, 0.4, 0.5}},
                        {"falling with frequency", 48000.0, 1.0, {0.6, 0.5, 0.4, 0.35, 0.3, 0.25, 0.2, 0.15}},
                        {"rising with frequency", 48000.0, 1.0, {0.2, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5}}};
  for (const Case& c : cases) {
    const std::vector<BandCentre> centres = band_centres(c.rate, kOctaveBands);
    ASSERT_EQ(centres.size(), c.rt_s.size());
    std::vector<std::pair<double, double>> bands;
    for (size_t b = 0; b < centres.size(); ++b) bands.emplace_back(centres[b].mid_hz, c.rt_s[b]);
    const std::vector<float> w = band_decays(c.rate, bands, c.seconds);
    const Analysis a = analyse(w, c.rate);
    const RoomParameters p = room_parameters(w, a, kOctaveBands);
    ASSERT_EQ(p.bands.size(), centres.size());
    for (size_t b = 0; b < centres.size(); ++b) {
      const double rt = c.rt_s[b];
      const BandParameters& band = p.bands[b];
      SCOPED_TRACE(::testing::Message() << c.what << " at " << c.rate << " Hz: " << band.nominal_hz
                                        << " Hz, RT " << rt << " s, decay range " << band.decay.decay_range_db);
      ASSERT_TRUE(band.decay.edt && band.decay.t20 && band.decay.t30);
      // The EDT is the band's own, from the top of its curve: where the band's filter rings as
      // long as the decay (the 63 Hz octave, 44 Hz wide, at 0.2 s: bandwidth times time 9), the
      // rise it puts ahead of the start counts, 0.245 s for 0.2.
      EXPECT_NEAR(band.decay.edt->rt_s, rt, (band.nominal_hz == 63.0 && rt < 0.3 ? 0.25 : 0.05) * rt);
      EXPECT_NEAR(band.decay.t20->rt_s, rt, 0.05 * rt);
      EXPECT_NEAR(band.decay.t30->rt_s, rt, 0.05 * rt);
      // The energy ratios of each band against the closed forms of its decay (see below), as
      // close as for the direct sound's table: a band-limited onset is smoother than the
      // sweep's, which moves some of the band's energy later, most in the narrowest bands.
      const double c50 = 10.0 * std::log10(std::exp(0.05 * kDecay / rt) - 1.0);
      const double d50 = 100.0 * (1.0 - std::exp(-0.05 * kDecay / rt));
      const Tolerance tol = tolerance(band.nominal_hz, c50, d50);
      EXPECT_NEAR(band.ratios.c50_db, c50, tol.db);
      EXPECT_NEAR(band.ratios.c80_db, 10.0 * std::log10(std::exp(0.08 * kDecay / rt) - 1.0), tol.db);
      EXPECT_NEAR(band.ratios.d50_percent, d50, tol.d50_percent);
      EXPECT_NEAR(band.ratios.ts_ms, 1000.0 * rt / kDecay, tol.ts_ms);
    }
    if (c.rate == 48000.0) {
      EXPECT_NEAR(p.t30_mid_s, (c.rt_s[3] + c.rt_s[4]) / 2.0, 0.05 * (c.rt_s[3] + c.rt_s[4]) / 2.0);
      EXPECT_NEAR(p.edt_mid_s, (c.rt_s[3] + c.rt_s[4]) / 2.0, 0.05 * (c.rt_s[3] + c.rt_s[4]) / 2.0);
    }
  }
}

TEST(OctaveBands, SameResponseAtEightAndFortyEightKilohertzGivesTheSameBands) {
  // One continuous-time response sampled at both rates: every band both rates have gives the
  // same figures (what is left is the sampling of the same sweeps and the filters' warping).
  const std::vector<std::pair<double, double>> decays = {{63.1, 0.45}, {125.9, 0.4}, {251.2, 0.35},
                                                         {501.2, 0.3}, {1000.0, 0.25}, {1995.3, 0.2}};
  const std::vector<float> low = band_decays(8000.0, decays, 1.0), high = band_decays(48000.0, decays, 1.0);
  const RoomParameters pl = room_parameters(low, analyse(low, 8000.0), kOctaveBands);
  const RoomParameters ph = room_parameters(high, analyse(high, 48000.0), kOctaveBands);
  ASSERT_EQ(pl.bands.size(), 6u);
  for (size_t b = 0; b < pl.bands.size(); ++b) {
    const BandParameters &l = pl.bands[b], &h = ph.bands[b];
    SCOPED_TRACE(::testing::Message() << l.nominal_hz << " Hz");
    ASSERT_EQ(l.nominal_hz, h.nominal_hz);
    ASSERT_TRUE(l.decay.t30 && h.decay.t30 && l.decay.edt && h.decay.edt);
    EXPECT_NEAR(l.decay.t30->rt_s, h.decay.t30->rt_s, 0.03 * h.decay.t30->rt_s);
    EXPECT_NEAR(l.decay.edt->rt_s, h.decay.edt->rt_s, 0.03 * h.decay.edt->rt_s);
    EXPECT_NEAR(l.ratios.c50_db, h.ratios.c50_db, 0.3);
    EXPECT_NEAR(l.ratios.c80_db, h.ratios.c80_db, 0.3);
    EXPECT_NEAR(l.ratios.ts_ms, h.ratios.ts_ms, 1.0);
  }
}

TEST(OctaveBands, TooLittleDecayRangeInOneBandGivesNoEstimateThere) {
  // Decays of 0.3 s in every band; noise in the 2 kHz band only, 30 dB under the start: the
  // noise floor is each band's own. (The 1 kHz band shares the band edge at 1.4 kHz, where
  // both filters pass half the power, and gets some of the noise.)
  std::vector<float> w = silence();
  const std::vector<BandFilter> filters = band_filters(testing::kRate, kOctaveBands);
  for (const BandFilter& f : filters) add_band_decay(w, 256, f.mid_hz, 0.05, 0.3);
  std::vector<float> hiss = silence();
  add_noise(hiss, 1.0, 9);
  hiss = filter_forward(filters.back().single, filter_forward(filters.back().single, hiss));
  double rms = 0.0;
  for (const float v : hiss) rms += static_cast<double>(v) * v;
  rms = std::sqrt(rms / static_cast<double>(hiss.size()));
  for (size_t i = 0; i < w.size(); ++i) w[i] += static_cast<float>(hiss[i] * 0.05 * std::pow(10.0, -30.0 / 20.0) / rms);
  w = through_result_file(w);
  const RoomParameters p = room_parameters(w, analyse(w, testing::kRate), kOctaveBands);
  for (size_t b = 1; b < 4; ++b) {  // 125 Hz to 500 Hz
    EXPECT_TRUE(p.bands[b].decay.t30.has_value()) << p.bands[b].nominal_hz << " Hz: decay range " << p.bands[b].decay.decay_range_db;
  }
  const Decay& d = p.bands.back().decay;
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
    const Analysis a = analyse(w, testing::kRate);
    const RoomParameters p = room_parameters(w, a, kOctaveBands);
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

TEST(EnergyRatios, EdgeCasesAndTheBoundariesAtEachRate) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double rate : {8000.0, 48000.0}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    const auto at = [&](double seconds) { return static_cast<size_t>(300 + taps_at(seconds, rate)); };
    const size_t n = static_cast<size_t>(rate);  // 1 s
    // All energy in the first 50 ms: no late energy, C infinite, D50 100 %.
    std::vector<float> w = silence(n);
    w[300] = 0.5f;
    w[at(0.025)] = 0.25f;
    EnergyRatios r = energy_ratios(w, 300, 300, static_cast<int64_t>(n), rate, false);
    EXPECT_EQ(r.c80_db, inf);
    EXPECT_EQ(r.d50_percent, 100.0);
    EXPECT_NEAR(r.ts_ms, 5.0, 1e-9);  // (0.0625 x 25 ms) / 0.3125
    EXPECT_EQ(r.withheld, "");
    // A tap at exactly 50 ms after the start is late for C50, one tap earlier is early; the
    // same at 80 ms for C80.
    struct Boundary {
      double seconds;
      int offset;  // taps from the boundary
      double c50_db, c80_db;
    };
    const Boundary cases[] = {{0.05, 0, 0.0, inf}, {0.05, -1, inf, inf}, {0.08, 0, 0.0, 0.0}, {0.08, -1, 0.0, inf}};
    for (const Boundary& c : cases) {
      w = silence(n);
      w[300] = 1.0f;
      w[at(c.seconds) + static_cast<size_t>(c.offset)] = 1.0f;
      r = energy_ratios(w, 300, 300, static_cast<int64_t>(n), rate, false);
      SCOPED_TRACE(::testing::Message() << c.seconds << " s " << c.offset << " taps");
      EXPECT_EQ(r.c50_db, c.c50_db);
      EXPECT_EQ(r.c80_db, c.c80_db);
    }
    EXPECT_TRUE(std::isnan(energy_ratios(silence(n), 0, 0, static_cast<int64_t>(n), rate, false).c80_db));
  }
}

// A white direct sound (one tap) and a white exponential decay from the next tap on, the
// direct sound carrying `direct_db` more energy than the whole decay: in every band the
// broadband closed forms hold, with x = exp(-13.82 t / T) and r the energy ratio:
//   C_t = 10 log10((r + 1 - x_t) / x_t), D50 = (r + 1 - x_50) / (r + 1), Ts = T / 13.82 / (r + 1).
struct Truth {
  double c50_db, c80_db, d50_percent, ts_ms;
};
Truth direct_and_decay_truth(double direct_db, double rt) {
  const double r = std::pow(10.0, direct_db / 10.0);
  const double x50 = std::exp(-0.05 * kDecay / rt), x80 = std::exp(-0.08 * kDecay / rt);
  return {10.0 * std::log10((r + 1.0 - x50) / x50), 10.0 * std::log10((r + 1.0 - x80) / x80),
          100.0 * (r + 1.0 - x50) / (r + 1.0), 1000.0 * rt / kDecay / (r + 1.0)};
}

std::vector<float> direct_and_decay(double rate, double seconds, double direct_db, double rt, unsigned seed,
                                    int64_t at) {
  std::vector<float> w = silence(static_cast<size_t>(seconds * rate));
  // Decay energy sum: level^2 / (1 - exp(-2 per_tap)) with per_tap the amplitude's decay rate.
  const double per_tap = std::log(1000.0) / (rt * rate);
  const double decay_energy = 1.0 / (1.0 - std::exp(-2.0 * per_tap));
  const double direct = 0.5;
  const double level = direct * std::sqrt(std::pow(10.0, -direct_db / 10.0) / decay_energy);
  w[static_cast<size_t>(at)] = static_cast<float>(direct);
  add_decay(w, at + 1, level, rt, seed, 1 << 30, rate);
  return w;
}

TEST(EnergyRatios, DirectSoundAndDecayPerBandMatchTheClosedForms) {
  // The table of the direct sound's share: +10, 0 and -10 dB over the decay; T 0.15 to 0.5 s;
  // at 8 kHz (63 Hz to 2 kHz) and 48 kHz (to 8 kHz). One realisation of white noise scatters
  // a band's figures by 1 to 2.5 dB (more for a C80 of 35 dB, whose late energy is a few ms of
  // a narrow band), so the mean over 24 seeded realisations (32 at 48 kHz) is held to the closed form (see
  // tolerance()); with 24 the means' own scatter stays under a third of the tolerance.
  // The direct sound sits 20 ms into the taps at 8 kHz and at tap 0 at 48 kHz (a response
  // exported with sample 0 at the direct sound): a band's spread of it must not be lost either
  // way. The 63 Hz band is held to it from T = 0.3 s: its class 1 filter pair spreads energy
  // over some +-40 ms (29 dB of an impulse lies beyond 50 ms), as long as three time constants
  // of a 0.15 s decay, which then leaks across the 50 and 80 ms boundaries (C80 of 35 dB comes
  // out near 31 dB); no class 1 octave filter can tell more there.
  struct Case {
    double direct_db, rt_s, rate;
  };
  const Case cases[] = {{10, 0.3, 8000},  {0, 0.15, 8000}, {0, 0.5, 8000},     {-10, 0.3, 8000},
                        {10, 0.5, 48000}, {0, 0.3, 48000}, {-10, 0.15, 48000}};
  for (const Case& c : cases) {
    const int realisations = c.rate == 8000.0 ? 24 : 32;
    const Truth t = direct_and_decay_truth(c.direct_db, c.rt_s);
    const double seconds = std::max(0.5, 1.2 * c.rt_s + 0.1);
    const int64_t at = c.rate == 8000.0 ? 160 : 0;
    std::vector<Truth> sum;
    std::vector<double> nominal;
    Truth broadband{};
    for (int seed = 0; seed < realisations; ++seed) {
      const std::vector<float> w = direct_and_decay(c.rate, seconds, c.direct_db, c.rt_s, 100u + static_cast<unsigned>(seed), at);
      const Analysis a = analyse(w, c.rate);
      ASSERT_EQ(a.start, at);
      const RoomParameters p = room_parameters(w, a, kOctaveBands);
      sum.resize(p.bands.size());
      nominal.resize(p.bands.size());
      for (size_t b = 0; b < p.bands.size(); ++b) {
        const EnergyRatios& r = p.bands[b].ratios;
        ASSERT_EQ(r.withheld, "") << p.bands[b].nominal_hz;
        sum[b].c50_db += r.c50_db / realisations;
        sum[b].c80_db += r.c80_db / realisations;
        sum[b].d50_percent += r.d50_percent / realisations;
        sum[b].ts_ms += r.ts_ms / realisations;
        nominal[b] = p.bands[b].nominal_hz;
      }
      broadband.c50_db += p.broadband.ratios.c50_db / realisations;
      broadband.ts_ms += p.broadband.ratios.ts_ms / realisations;
    }
    SCOPED_TRACE(::testing::Message() << "direct " << c.direct_db << " dB over the decay, T " << c.rt_s << " s, "
                                      << c.rate << " Hz");
    EXPECT_NEAR(broadband.c50_db, t.c50_db, 0.2);
    EXPECT_NEAR(broadband.ts_ms, t.ts_ms, 0.2);
    std::string figures;
    for (size_t b = 0; b < sum.size(); ++b) {
      const double hz = nominal[b];
      if (hz == 63.0 && c.rt_s < 0.3) continue;
      const Tolerance tol = tolerance(hz, t.c50_db, t.d50_percent);
      SCOPED_TRACE(::testing::Message() << hz << " Hz");
      EXPECT_NEAR(sum[b].c50_db, t.c50_db, tol.db);
      EXPECT_NEAR(sum[b].c80_db, t.c80_db, tol.db);
      EXPECT_NEAR(sum[b].d50_percent, t.d50_percent, tol.d50_percent);
      EXPECT_NEAR(sum[b].ts_ms, t.ts_ms, tol.ts_ms);
      char cell[96];
      std::snprintf(cell, sizeof cell, "%g Hz: C50 %+.2f C80 %+.2f D50 %+.2f Ts %+.2f; ", hz, sum[b].c50_db - t.c50_db,
                    sum[b].c80_db - t.c80_db, sum[b].d50_percent - t.d50_percent, sum[b].ts_ms - t.ts_ms);
      figures += cell;
    }
    RecordProperty("direct_" + std::to_string(static_cast<int>(c.direct_db)) + "_db_rt_" +
                       std::to_string(static_cast<int>(c.rt_s * 1000)) + "_ms_" + std::to_string(static_cast<int>(c.rate)),
                   figures);
  }
}

TEST(EnergyRatios, NoiseIsCutWhereTheDecayMeetsIt) {
  // A 2 s response with noise 35 dB under the decay's starting level: summed to the last tap,
  // the noise would add its 2 s of energy to the late sums (C50 about 2 dB low); cut where the
  // decay meets the noise (some 30 dB down), every band's mean matches the closed form as
  // closely as without noise. A figure that the noise's own scatter could move past its limit
  // (the low bands' C80: a few dozen independent values of noise in each sum) is withheld for
  // that reason and no other; the broadband column and the bands from 1 kHz up keep all four.
  constexpr double kRate8k = 8000.0;
  constexpr int kRealisations = 12;
  const double direct_db = 0.0, rt = 0.3;
  const Truth t = direct_and_decay_truth(direct_db, rt);
  struct Mean {
    double sum = 0.0;
    int n = 0;
    void add(double v) {
      if (std::isnan(v)) return;
      sum += v;
      ++n;
    }
  };
  std::vector<std::array<Mean, 4>> mean;
  std::vector<double> nominal;
  for (int seed = 0; seed < kRealisations; ++seed) {
    std::vector<float> w = direct_and_decay(kRate8k, 2.0, direct_db, rt, 200u + static_cast<unsigned>(seed), 160);
    const double decay_start_rms = std::fabs(w[161]);  // random signs: every tap is the envelope
    add_noise(w, decay_start_rms * std::pow(10.0, -35.0 / 20.0), 300u + static_cast<unsigned>(seed));
    const Analysis a = analyse(w, kRate8k);
    EXPECT_FALSE(a.decay.still_decaying) << a.decay.tail_fall_db;
    const RoomParameters p = room_parameters(w, a, kOctaveBands);
    mean.resize(p.bands.size() + 1);
    nominal.resize(p.bands.size() + 1);
    for (size_t b = 0; b <= p.bands.size(); ++b) {
      const BandParameters& band = b < p.bands.size() ? p.bands[b] : p.broadband;
      EXPECT_LT(band.decay.end, static_cast<int64_t>(w.size()) / 4) << "the decay is cut at the noise";
      const EnergyRatios& r = band.ratios;
      if (band.nominal_hz == 0.0 || band.nominal_hz >= 1000.0) {
        EXPECT_EQ(r.withheld, "") << band.nominal_hz;
      } else if (!r.withheld.empty()) {
        EXPECT_NE(r.withheld.find("withheld: the noise left in the sums scatters them"), std::string::npos) << r.withheld;
      }
      mean[b][0].add(r.c50_db);
      mean[b][1].add(r.c80_db);
      mean[b][2].add(r.d50_percent);
      mean[b][3].add(r.ts_ms);
      nominal[b] = band.nominal_hz;
    }
  }
  for (size_t b = 0; b < mean.size(); ++b) {
    // The broadband column (nominal 0) is held to the tightest.
    const Tolerance tol = tolerance(nominal[b] == 0.0 ? 1000.0 : nominal[b], t.c50_db, t.d50_percent);
    SCOPED_TRACE(::testing::Message() << nominal[b] << " Hz (0: broadband)");
    const double truth[] = {t.c50_db, t.c80_db, t.d50_percent, t.ts_ms};
    const double tolerance_of[] = {tol.db, tol.db, tol.d50_percent, tol.ts_ms};
    for (size_t f = 0; f < 4; ++f) {
      // A mean over the realisations that gave it would be a biased one: those whose late sum
      // came out large scatter less and are kept.
      if (mean[b][f].n == kRealisations) {
        EXPECT_NEAR(mean[b][f].sum / mean[b][f].n, truth[f], tolerance_of[f]) << "figure " << f;
      }
    }
  }
}

TEST(EnergyRatios, CutResponseGivesFiguresOnlyWhereTheCutChangesThemLittle) {
  // A response stopped before its decay ends. T 1.5 s cut at 0.5 s (20 dB down): the energy
  // past the cut, continued along the decay, moves the figures by less than 0.5 dB, so they
  // are given, and they lie within 1 dB of the whole response's. T 2 s cut at 0.3 s with a
  // direct sound (9 dB down, like the first 0.5 s of a hall): the cut-off energy matters,
  // and the figures are withheld with the reason.
  constexpr double kRate48k = 48000.0;
  {
    const std::vector<float> whole = direct_and_decay(kRate48k, 4.0, -10.0, 1.5, 7, 480);
    const std::vector<float> cut(whole.begin(), whole.begin() + static_cast<int64_t>(0.5 * kRate48k));
    const RoomParameters pw = room_parameters(whole, analyse(whole, kRate48k), kOctaveBands);
    const Analysis ac = analyse(cut, kRate48k);
    EXPECT_TRUE(ac.decay.still_decaying) << ac.decay.tail_fall_db;
    const RoomParameters pc = room_parameters(cut, ac, kOctaveBands);
    int given = 0;
    for (size_t b = 0; b <= pc.bands.size(); ++b) {
      const BandParameters& c = b < pc.bands.size() ? pc.bands[b] : pc.broadband;
      const BandParameters& w = b < pw.bands.size() ? pw.bands[b] : pw.broadband;
      SCOPED_TRACE(::testing::Message() << c.nominal_hz << " Hz (0: broadband): " << c.ratios.withheld);
      EXPECT_TRUE(c.decay.still_decaying);
      // Each figure is either withheld, named with the reason, or within 1 dB of the whole's
      // (D50 and Ts as their ratio).
      const struct {
        const char* name;
        double cut, whole;
        bool is_db;
      } figures[] = {{"C50", c.ratios.c50_db, w.ratios.c50_db, true},
                     {"C80", c.ratios.c80_db, w.ratios.c80_db, true},
                     {"D50", c.ratios.d50_percent, w.ratios.d50_percent, false},
                     {"Ts", c.ratios.ts_ms, w.ratios.ts_ms, false}};
      for (const auto& f : figures) {
        if (std::isnan(f.cut)) {
          EXPECT_NE(c.ratios.withheld.find(f.name), std::string::npos) << f.name;
          EXPECT_NE(c.ratios.withheld.find("the taps end before the decay does"), std::string::npos);
          continue;
        }
        ++given;
        EXPECT_LT(f.is_db ? std::fabs(f.cut - f.whole) : std::fabs(10.0 * std::log10(f.cut / f.whole)), 1.0)
            << f.name << " " << f.cut << ", whole " << f.whole;
      }
    }
    EXPECT_GT(given, 20) << "of 36 figures, only " << given << " given";
    EXPECT_FALSE(std::isnan(pc.broadband.ratios.c50_db)) << pc.broadband.ratios.withheld;
  }
  {
    const std::vector<float> w = direct_and_decay(kRate48k, 0.3, 0.0, 2.0, 8, 480);
    const Truth t = direct_and_decay_truth(0.0, 2.0);
    const Analysis a = analyse(w, kRate48k);
    EXPECT_TRUE(a.decay.still_decaying) << a.decay.tail_fall_db;
    const RoomParameters p = room_parameters(w, a, kOctaveBands);
    int withheld = 0;
    for (size_t b = 0; b <= p.bands.size(); ++b) {
      const EnergyRatios& r = b < p.bands.size() ? p.bands[b].ratios : p.broadband.ratios;
      SCOPED_TRACE(::testing::Message() << "band " << b << ": " << r.withheld);
      // Each figure withheld with the reason, or (in a band whose own decay the cut-off tail
      // happens to move less) within 1 dB of the whole response's closed form.
      const struct {
        const char* name;
        double value, truth;
        bool is_db;
      } figures[] = {{"C50", r.c50_db, t.c50_db, true}, {"C80", r.c80_db, t.c80_db, true},
                     {"D50", r.d50_percent, t.d50_percent, false}, {"Ts", r.ts_ms, t.ts_ms, false}};
      for (const auto& f : figures) {
        if (std::isnan(f.value)) {
          ++withheld;
          EXPECT_NE(r.withheld.find(f.name), std::string::npos) << f.name;
          EXPECT_NE(r.withheld.find("the taps end before the decay does"), std::string::npos);
        } else {
          EXPECT_LT(f.is_db ? std::fabs(f.value - f.truth) : std::fabs(10.0 * std::log10(f.value / f.truth)), 1.0)
              << f.name << " " << f.value << ", whole " << f.truth;
        }
      }
    }
    EXPECT_TRUE(std::isnan(p.broadband.ratios.c50_db)) << "the broadband C50 would be 1.9 dB high";
    EXPECT_GE(withheld, 24) << "of 36 figures";
  }
}

TEST(EnergyRatios, CutResponseExtrapolatesAlongItsDecayExactly) {
  // A direct sound 10 dB under a white exponential decay, the taps cut before the decay ends:
  // the energy past the cut continued along the decay's own line gives the whole response's
  // closed forms (direct_and_decay_truth) to a hundredth of a dB; a figure that the energy past
  // the cut moves by 0.5 dB or more (D50 and Ts by their ratio, 10 log10) is withheld. Which
  // figures are given is exact for these taps: a tail share of 9 % moves D50 by 0.39 dB (given),
  // C50 by more (withheld).
  struct Case {
    double rt_s, cut_s;
    bool c50, c80, d50, ts;  // given
  };
  const Case cases[] = {{1.0, 0.2, false, false, true, false},  {1.5, 0.35, true, true, true, false},
                        {2.0, 0.35, false, false, true, false}, {2.0, 0.5, true, true, true, false},
                        {1.0, 0.35, true, true, true, true},    {3.0, 0.5, false, false, true, false}};
  constexpr double kRate48k = 48000.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "T " << c.rt_s << " s cut at " << c.cut_s << " s");
    const std::vector<float> w = direct_and_decay(kRate48k, c.cut_s, -10.0, c.rt_s, 7, 480);
    const Analysis a = analyse(w, kRate48k);
    ASSERT_TRUE(a.decay.still_decaying);
    // The extrapolation alone: the report withholds every ratio of a decay under 20 dB of range.
    const EnergyRatios r = energy_ratios(w, a.decay.start, a.decay.start, a.decay.end, kRate48k, true);
    const Truth t = direct_and_decay_truth(-10.0, c.rt_s);
    const struct {
      const char* name;
      bool given;
      double value, truth, tolerance;
    } rows[] = {{"C50", c.c50, r.c50_db, t.c50_db, 0.01},
                {"C80", c.c80, r.c80_db, t.c80_db, 0.01},
                {"D50", c.d50, r.d50_percent, t.d50_percent, 0.02},
                {"Ts", c.ts, r.ts_ms, t.ts_ms, 0.05}};
    for (const auto& row : rows) {
      if (row.given) {
        EXPECT_NEAR(row.value, row.truth, row.tolerance) << row.name;
      } else {
        EXPECT_TRUE(std::isnan(row.value)) << row.name << " " << row.value;
        EXPECT_NE(r.withheld.find(row.name), std::string::npos) << row.name << ": " << r.withheld;
      }
    }
  }
}

TEST(OctaveBands, MidFrequencyFiguresAreTheMeanOfTheirBands) {
  // A white decay, T 0.3 s in every band: T30,mid and EDT,mid are the means of the 500 Hz and
  // 1 kHz octaves, or of the six third octaves 400 Hz to 1.25 kHz, each near 0.3 s.
  std::vector<float> w = silence(48000);
  add_decay(w, 480, 0.1, 0.3, 12, 1 << 30, 48000.0);
  const Analysis a = analyse(w, 48000.0);
  for (const BandResolution* resolution : kBandResolutions) {
    const int fraction = resolution->bands_per_octave;
    SCOPED_TRACE(::testing::Message() << "1/" << fraction << " octave");
    const RoomParameters p = room_parameters(w, a, *resolution);
    double t30 = 0.0, edt = 0.0;
    int count = 0;
    for (const BandParameters& b : p.bands) {
      if (b.nominal_hz < 400.0 || b.nominal_hz > 1250.0 || (fraction == 1 && b.nominal_hz == 250.0)) continue;
      ASSERT_TRUE(b.decay.t30 && b.decay.edt) << b.nominal_hz;
      t30 += b.decay.t30->rt_s;
      edt += b.decay.edt->rt_s;
      ++count;
    }
    ASSERT_EQ(count, fraction == 1 ? 2 : 6);
    EXPECT_NEAR(p.t30_mid_s, t30 / count, 1e-12);
    EXPECT_NEAR(p.edt_mid_s, edt / count, 1e-12);
    EXPECT_NEAR(p.t30_mid_s, 0.3, 0.05 * 0.3);
  }
}

TEST(IsoStart, WeakArrivalsBeforeThePeakWithinTwentyDecibelsStartTheSums) {
  // The peak (0.5) at tap 800 and a weak earlier arrival at tap 700 whose square lies at the
  // given level under the peak's: the sums start at the weak arrival from -20 dB up, at the
  // peak below that; the first arrival (12 dB) only from -12 dB up.
  struct Case {
    double early_db;
    int64_t start, first_arrival;
  };
  const Case cases[] = {{-6.0, 700, 700},  {-11.9, 700, 700}, {-14.0, 700, 800}, {-19.0, 700, 800},
                        {-19.9, 700, 800}, {-20.1, 800, 800}, {-21.0, 800, 800}, {-25.0, 800, 800}};
  for (const Case& c : cases) {
    std::vector<float> w = silence();
    w[800] = 0.5f;
    w[700] = static_cast<float>(-0.5 * std::pow(10.0, c.early_db / 20.0));
    add_decay(w, 801, 0.02, 0.3, 5);
    const Analysis a = analyse(w, testing::kRate);
    SCOPED_TRACE(::testing::Message() << "early arrival at " << c.early_db << " dB");
    EXPECT_EQ(a.start, c.start);
    EXPECT_EQ(a.first_arrival, c.first_arrival);
    EXPECT_EQ(a.decay.start, c.start);
    // Ts counts from the start: an arrival 12.5 ms early moves it by about that much.
    const RoomParameters p = room_parameters(w, a, kOctaveBands);
    const double ts_from_peak = p.broadband.ratios.ts_ms - taps_to_ms(static_cast<double>(800 - a.start), testing::kRate);
    EXPECT_LT(ts_from_peak, 25.0);
  }
}

TEST(EarlyDecayTime, DirectSoundTakingTenDecibelsGivesAShortEdtFromZeroDecibels) {
  // The direct sound carries 10 dB more than the decay: the curve drops 10.4 dB at the start,
  // so the line from 0 to -10 dB spans the direct sound alone and the EDT is far shorter than
  // T (a line from -5 to -15 dB would follow the decay and come out near T: 0.14 s here).
  // Below -10 dB of direct sound the EDT follows T. The same holds in every band, where the
  // band keeps its share of the direct sound at the top of its curve (mean of 8 realisations:
  // one realisation's EDT, 10 dB of a narrow band's noise, scatters by a third).
  struct Case {
    double direct_db;
    double edt_max_s, edt_min_s;
  };
  const Case cases[] = {{10.0, 0.01, 0.0}, {-10.0, 0.3, 0.25}};
  constexpr int kRealisations = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.direct_db << " dB");
    std::vector<double> band_edt;
    std::vector<double> nominal;
    for (unsigned seed = 0; seed < kRealisations; ++seed) {
      const std::vector<float> w = direct_and_decay(testing::kRate, 0.5, c.direct_db, 0.3, 9 + seed, 160);
      const Analysis a = analyse(w, testing::kRate);
      ASSERT_TRUE(a.decay.edt.has_value()) << "decay range " << a.decay.decay_range_db;
      EXPECT_LE(a.decay.edt->rt_s, c.edt_max_s);
      EXPECT_GE(a.decay.edt->rt_s, c.edt_min_s);
      const RoomParameters p = room_parameters(w, a, kOctaveBands);
      band_edt.resize(p.bands.size());
      nominal.resize(p.bands.size());
      for (size_t b = 0; b < p.bands.size(); ++b) {
        ASSERT_TRUE(p.bands[b].decay.edt.has_value()) << p.bands[b].nominal_hz;
        band_edt[b] += p.bands[b].decay.edt->rt_s / kRealisations;
        nominal[b] = p.bands[b].nominal_hz;
      }
    }
    for (size_t b = 0; b < band_edt.size(); ++b) {
      SCOPED_TRACE(::testing::Message() << nominal[b] << " Hz");
      if (c.direct_db > 0) {
        EXPECT_LT(band_edt[b], 0.4 * 0.3);  // the filter's spread lengthens it, most at 63 Hz
      } else if (nominal[b] > 63.0) {  // 0.5 s hold too few periods of 63 Hz for its EDT
        EXPECT_NEAR(band_edt[b], 0.3, 0.15 * 0.3);
      }
    }
  }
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
    for (const int divisor : {3, 6}) {
      const spectrum::SmoothedResponse s = spectrum::smoothed_response(w, divisor, testing::kRate);
      ASSERT_EQ(s.frequency_hz.size(), s.magnitude_db.size());
      ASSERT_GE(s.frequency_hz.size(), 180u);
      EXPECT_DOUBLE_EQ(s.frequency_hz.front(), spectrum::kSmoothingLowestHz);
      EXPECT_LE(s.frequency_hz.back(), testing::kRate / 2.0);
      EXPECT_GT(s.frequency_hz.back(), testing::kRate / 2.0 / std::pow(2.0, 1.0 / spectrum::kSmoothingPointsPerOctave));
      double worst = 0.0;
      for (size_t i = 0; i < s.frequency_hz.size(); ++i) {
        const double f = s.frequency_hz[i];
        const double lo = f * std::pow(2.0, -0.5 / divisor);
        const double hi = std::min(f * std::pow(2.0, 0.5 / divisor), testing::kRate / 2.0);
        const double k = 2.0 * std::numbers::pi * delay / testing::kRate;
        const double mean = 1.0 + kGain * kGain + 2.0 * kGain * (std::sin(k * hi) - std::sin(k * lo)) / (k * (hi - lo));
        worst = std::max(worst, std::fabs(s.magnitude_db[i] - 10.0 * std::log10(mean)));
      }
      EXPECT_LT(worst, 0.5) << "delay " << delay << " taps, 1/" << divisor << " octave";
      RecordProperty("worst_db_delay_" + std::to_string(delay) + "_1_" + std::to_string(divisor), std::to_string(worst));
    }
  }
}

}  // namespace
}  // namespace lmsview::report
