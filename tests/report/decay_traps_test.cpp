// Real responses that end badly: a fade at the end of the file, digital silence then junk, a
// response cut while still loud, exact zeros appended to a cut response, a slow decay cut by
// the model, 8-bit quantisation. Each is a response whose clean form (the same taps without
// the trap) is known; every figure of the trap is either within the tolerance of the clean
// form's or withheld, and the figures the trap leaves the range for are given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis.h"
#include "room_parameters.h"
#include "summary.h"
#include "synthetic.h"

namespace lmsview::report {
namespace {

using testing::add_decay;
using testing::add_noise;

constexpr double kRate48k = 48000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A direct sound (0.5) at `at` and a white decay whose energy lies `direct_db` under it.
std::vector<float> direct_and_decay(double rate, double seconds, double direct_db, double rt, unsigned seed,
                                    int64_t at) {
  std::vector<float> w(static_cast<size_t>(seconds * rate), 0.0f);
  const double per_tap = std::log(1000.0) / (rt * rate);
  const double level = 0.5 * std::sqrt(std::pow(10.0, -direct_db / 10.0) * (1.0 - std::exp(-2.0 * per_tap)));
  w[static_cast<size_t>(at)] = 0.5f;
  add_decay(w, at + 1, level, rt, seed, 1 << 30, rate);
  return w;
}

struct Figures {
  double edt, t20, t30, c50, c80, d50, ts;
};
Figures figures(const BandParameters& b) {
  const auto rt = [](const std::optional<DecayFit>& f) { return f ? f->rt_s : kNaN; };
  return {rt(b.decay.edt), rt(b.decay.t20), rt(b.decay.t30), b.ratios.c50_db, b.ratios.c80_db, b.ratios.d50_percent,
          b.ratios.ts_ms};
}

// Every figure of `trap` within the tolerance of `clean`'s or withheld (NaN; the ratios with
// their reason, and so the EDT where its decay range would allow it); returns how many were
// given.
int expect_within_or_withheld(const RoomParameters& trap, const RoomParameters& clean) {
  int given = 0;
  for (size_t b = 0; b <= trap.bands.size(); ++b) {
    const BandParameters& t = b < trap.bands.size() ? trap.bands[b] : trap.broadband;
    const BandParameters& c = b < clean.bands.size() ? clean.bands[b] : clean.broadband;
    SCOPED_TRACE(::testing::Message() << t.nominal_hz << " Hz (0: broadband), range " << t.decay.decay_range_db
                                      << " dB: " << t.ratios.withheld);
    const Figures x = figures(t), y = figures(c);
    const struct {
      const char* name;
      double trap, clean, tolerance;
      bool ratio;
    } rows[] = {{"EDT", x.edt, y.edt, 0.1 * y.edt, false},
                {"T20", x.t20, y.t20, std::max(0.05 * y.t20, 0.03), false},
                {"T30", x.t30, y.t30, std::max(0.05 * y.t30, 0.03), false},
                {"C50", x.c50, y.c50, 0.5, true},
                {"C80", x.c80, y.c80, 0.5, true},
                {"D50", x.d50, y.d50, 2.0, true},
                {"Ts", x.ts, y.ts, 0.05 * y.ts, true}};
    for (const auto& r : rows) {
      if (std::isnan(r.trap)) {
        if (r.ratio) {
          EXPECT_NE(t.ratios.withheld.find(r.name), std::string::npos) << r.name;
        }
        if (std::string(r.name) == "EDT" && !std::isnan(r.clean) && t.decay.floor_found &&
            t.decay.decay_range_db >= kEdtDecayRangeDb && t.decay.withheld.empty()) {
          EXPECT_TRUE(t.decay.edt_withheld.starts_with("EDT ")) << "an EDT its range allows, withheld without a reason";
        }
        continue;
      }
      if (std::isnan(r.clean)) continue;  // the clean form has no such figure either
      ++given;
      EXPECT_NEAR(r.trap, r.clean, r.tolerance) << r.name;
    }
  }
  return given;
}

RoomParameters parameters(const std::vector<float>& w, double rate) { return room_parameters(w, analyse(w, rate), kOctaveBands); }

TEST(DecayTraps, NoiseFloorIsFoundPastAFadeAndPastJunkAfterDigitalSilence) {
  // T 0.5 s, noise 40 dB under the decay's start, 2 s; the clean form has the noise 100 dB
  // down. The fade takes the last 0.2 s to zero: the floor is the plateau before it, not the
  // fade (whose last 50 ms lie 20 dB under the plateau). The junk: the decay and its noise
  // for 0.8 s, 0.3 s of exact zeros, then 0.2 s of unrelated noise 30 dB under the peak.
  const std::vector<float> clean_source = direct_and_decay(kRate48k, 2.0, -10.0, 0.5, 1, 480);
  const auto noisy = [&](double under_db, double seconds) {
    std::vector<float> w(clean_source.begin(), clean_source.begin() + static_cast<int64_t>(seconds * kRate48k));
    add_noise(w, std::fabs(w[481]) * std::pow(10.0, -under_db / 20.0), 2);
    return w;
  };
  std::vector<float> fade = noisy(40.0, 2.0);
  const size_t n = fade.size(), f = static_cast<size_t>(0.2 * kRate48k);
  for (size_t i = n - f; i < n; ++i) fade[i] *= static_cast<float>(static_cast<double>(n - i) / static_cast<double>(f));
  std::vector<float> junk = noisy(40.0, 0.8);
  junk.resize(static_cast<size_t>(1.1 * kRate48k), 0.0f);
  std::vector<float> burst(static_cast<size_t>(0.2 * kRate48k), 0.0f);
  add_noise(burst, 0.5 * std::pow(10.0, -30.0 / 20.0), 5);
  junk.insert(junk.end(), burst.begin(), burst.end());

  const RoomParameters clean = parameters(noisy(100.0, 2.0), kRate48k);
  for (const auto& [what, w] : {std::pair<const char*, const std::vector<float>&>{"fade", fade}, {"junk", junk}}) {
    SCOPED_TRACE(what);
    const Analysis a = analyse(w, kRate48k);
    EXPECT_TRUE(a.decay.floor_found);
    EXPECT_NEAR(a.decay.noise_level_db, -40.0 + 20.0 * std::log10(std::fabs(w[481]) / 0.5), 1.0);
    const RoomParameters p = room_parameters(w, a, kOctaveBands);
    EXPECT_GE(expect_within_or_withheld(p, clean), 40) << "of 63";
    ASSERT_TRUE(p.broadband.decay.t20);  // 40 dB of range: T20, not T30
    EXPECT_FALSE(p.broadband.decay.t30);
    EXPECT_EQ(p.broadband.ratios.withheld, "");
  }
  const Analysis a = analyse(junk, kRate48k);
  EXPECT_EQ(a.data_end, static_cast<int64_t>(0.8 * kRate48k));
}

TEST(DecayTraps, AFadeIsNoDecayInAnyBandOrRealisation) {
  // The fade of the test above in twelve noise realisations: every band meets its floor
  // before the fade (none reads the fade as a decay still under way, which gave a 500 Hz T30
  // of 6.85 s for 0.5 s), its T20 within 5 % of the clean form's or withheld.
  const std::vector<float> source = direct_and_decay(kRate48k, 2.0, -10.0, 0.5, 1, 480);
  const RoomParameters clean = parameters(source, kRate48k);
  const size_t n = source.size(), f = static_cast<size_t>(0.2 * kRate48k);
  for (unsigned seed = 20; seed < 32; ++seed) {
    std::vector<float> w = source;
    add_noise(w, std::fabs(w[481]) * std::pow(10.0, -40.0 / 20.0), seed);
    for (size_t i = n - f; i < n; ++i) w[i] *= static_cast<float>(static_cast<double>(n - i) / static_cast<double>(f));
    const RoomParameters p = parameters(w, kRate48k);
    for (size_t b = 0; b <= p.bands.size(); ++b) {
      const BandParameters& x = b < p.bands.size() ? p.bands[b] : p.broadband;
      const BandParameters& y = b < clean.bands.size() ? clean.bands[b] : clean.broadband;
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << x.nominal_hz << " Hz (0: broadband)");
      EXPECT_TRUE(x.decay.floor_found);
      EXPECT_LT(x.decay.decay_range_db, 45.0) << "the floor lies 40 dB under the decay's start";
      // (The 63 and 125 Hz octaves' T20, 35 dB of range in a narrow band, scatters by more than 5 %
      // with the noise's realisation, fade or none.)
      if (x.decay.t20 && y.decay.t20 && (x.nominal_hz == 0.0 || x.nominal_hz >= 250.0)) {
        EXPECT_NEAR(x.decay.t20->rt_s, y.decay.t20->rt_s, 0.05 * y.decay.t20->rt_s);
      }
    }
  }
}

TEST(DecayTraps, ResponsesCutWhileLoudOrSlowDecaysCutByTheModelWithholdTheRatios) {
  // T 1.2 s cut at 0.11 s (7 dB down, the direct sound 10 dB under the decay): every energy
  // ratio is withheld, in every band, with the reason, and no decay time is given. T 2.3 s
  // in 0.5 s at 8 kHz (the first half second of a hall, 13 dB down): each ratio is within
  // tolerance of the whole 5 s response's or withheld.
  {
    const std::vector<float> w = direct_and_decay(kRate48k, 0.11, -10.0, 1.2, 6, 480);
    const Analysis a = analyse(w, kRate48k);
    EXPECT_TRUE(a.decay.still_decaying);
    const RoomParameters p = room_parameters(w, a, kOctaveBands);
    for (size_t b = 0; b <= p.bands.size(); ++b) {
      const BandParameters& x = b < p.bands.size() ? p.bands[b] : p.broadband;
      SCOPED_TRACE(::testing::Message() << x.nominal_hz << " Hz (0: broadband)");
      const Figures f = figures(x);
      for (const double v : {f.edt, f.t20, f.t30, f.c50, f.c80, f.d50, f.ts}) EXPECT_TRUE(std::isnan(v)) << v;
      EXPECT_NE(x.ratios.withheld.find("C50, C80, D50, Ts withheld: the taps end before the decay does"),
                std::string::npos) << x.ratios.withheld;
    }
  }
  {
    const std::vector<float> whole = direct_and_decay(8000.0, 5.0, -5.0, 2.3, 8, 40);
    const std::vector<float> cut(whole.begin(), whole.begin() + 4000);
    const Analysis a = analyse(cut, 8000.0);
    EXPECT_TRUE(a.decay.still_decaying);
    EXPECT_FALSE(a.decay.floor_found);
    // The energy ratios (the decay times: a narrow band's EDT from 20 dB of a cut decay
    // scatters by more than 10 %).
    RoomParameters p = room_parameters(cut, a, kOctaveBands), reference = parameters(whole, 8000.0);
    for (auto* x : {&p, &reference}) {
      for (size_t b = 0; b <= x->bands.size(); ++b) {
        Decay& d = b < x->bands.size() ? x->bands[b].decay : x->broadband.decay;
        d.edt.reset();
      }
    }
    expect_within_or_withheld(p, reference);
  }
}

TEST(DecayTraps, TrailingExactZerosAreTheEndOfTheData) {
  // T 1.5 s cut at 0.5 s, then 10 ms or 80 ms of exact zeros: the same figures as without them
  // (not a noise-free tail that ends the decay, nor a "noise" of -inf dB).
  const std::vector<float> cut = direct_and_decay(kRate48k, 0.5, -10.0, 1.5, 7, 480);
  const RoomParameters reference = parameters(cut, kRate48k);
  for (const double zeros_s : {0.01, 0.08}) {
    SCOPED_TRACE(::testing::Message() << zeros_s << " s of zeros");
    std::vector<float> w = cut;
    w.resize(w.size() + static_cast<size_t>(zeros_s * kRate48k), 0.0f);
    const Analysis a = analyse(w, kRate48k);
    EXPECT_EQ(a.data_end, static_cast<int64_t>(cut.size()));
    const RoomParameters p = room_parameters(w, a, kOctaveBands);
    for (size_t b = 0; b <= p.bands.size(); ++b) {
      const Figures x = figures(b < p.bands.size() ? p.bands[b] : p.broadband);
      const Figures y = figures(b < reference.bands.size() ? reference.bands[b] : reference.broadband);
      const double xs[] = {x.edt, x.t20, x.t30, x.c50, x.c80, x.d50, x.ts}, ys[] = {y.edt, y.t20, y.t30, y.c50, y.c80, y.d50, y.ts};
      for (size_t k = 0; k < 7; ++k) {
        if (std::isnan(ys[k])) {
          EXPECT_TRUE(std::isnan(xs[k])) << b << " " << k;
        } else {
          EXPECT_EQ(xs[k], ys[k]) << b << " " << k;
        }
      }
    }
  }
}

TEST(DecayTraps, EightBitQuantisationKeepsWhatItsRangeAllows) {
  // A decay 20 dB over its direct sound, the peak at full scale, noise 39 dB under the peak (an
  // 8-bit file's dither; the decay starts 11 dB under the peak), then rounded to 8 bits: every
  // energy ratio within 0.5 dB of the unquantised, noise-free response's or withheld, in four
  // noise realisations (with 20 to 23 dB of range the noise alone scatters a low band's C80 by
  // up to +-1.8 dB); broadband the EDT, which 28 dB of range allow, given.
  const std::vector<float> source = [] {
    std::vector<float> w = direct_and_decay(kRate48k, 1.0, -20.0, 0.4, 10, 480);
    for (float& v : w) v *= 2.0f;  // the peak at full scale
    return w;
  }();
  const RoomParameters clean = parameters(source, kRate48k);
  // Seeds 122 and 195: realisations in which the 63 Hz octave's floor search finds no floor (its
  // 10 ms block levels scatter by several dB), so that the noise stays in its curve: its EDT
  // read +58 % and +149 % until such a band's noise was bounded by its last taps.
  for (const unsigned seed : {11u, 12u, 13u, 14u, 122u, 195u}) {
    SCOPED_TRACE(::testing::Message() << "noise seed " << seed);
    std::vector<float> w = source;
    add_noise(w, std::pow(10.0, -39.0 / 20.0), seed);
    for (float& v : w) v = std::round(v * 128.0f) / 128.0f;
    const RoomParameters p = parameters(w, kRate48k);
    if (seed > 100) {
      EXPECT_FALSE(p.bands[0].decay.floor_found) << "the realisation no longer shows the missed floor";
    }
    EXPECT_GE(expect_within_or_withheld(p, clean), 1);
    EXPECT_TRUE(p.broadband.decay.edt);
    // The 63 Hz octave's EDT, which the noise scatters by some 50 % there (two standard
    // deviations, see EdtScatterIsPredictedFromTheCurve), is withheld with its spread; the
    // 1 kHz octave's (about 3 %) is given.
    EXPECT_FALSE(p.bands[0].decay.edt);
    EXPECT_NE(p.bands[0].decay.edt_withheld.find(" % withheld: the noise left in the decay curve scatters it that far"),
              std::string::npos) << p.bands[0].decay.edt_withheld;
    EXPECT_TRUE(p.bands[4].decay.edt) << p.bands[4].decay.edt_withheld;
  }
}

// A band's EDT as room_parameters() fits it before any is withheld, and its predicted noise
// scatter (one standard deviation, a share of it).
struct BandEdt {
  double edt_s, scatter;
};
BandEdt band_edt(const std::vector<float>& w, const BandFilter& f) {
  const Analysis a = analyse(w, kRate48k);
  const int64_t spread = zero_phase_spread(f);
  std::vector<float> padded(static_cast<size_t>(spread), 0.0f);
  padded.insert(padded.end(), w.begin(), w.end());
  const std::vector<float> x = filter_time_reversed(f, padded);
  const int64_t origin = a.start + spread;
  float top = 0.0f;
  for (const float v : x) top = std::max(top, std::fabs(v));
  // The band's own start, its first tap within 20 dB of its loudest, and the line's top, its
  // loudest tap from there to the broadband start.
  int64_t start = origin - spread;
  while (start < origin && static_cast<double>(x[static_cast<size_t>(start)]) * x[static_cast<size_t>(start)] < 0.01 * top * top) ++start;
  int64_t loudest = start;
  for (int64_t i = start; i <= origin; ++i) {
    if (std::fabs(x[static_cast<size_t>(i)]) > std::fabs(x[static_cast<size_t>(loudest)])) loudest = i;
  }
  const double bandwidth = f.upper_hz - f.lower_hz;
  Decay d = energy_decay(x, start, top, kRate48k, bandwidth, false, origin);
  d.edt = fit_decay(d, kEdtWindow, loudest);
  if (!d.edt || !d.floor_found) return {kNaN, kNaN};
  return {d.edt->rt_s, edt_noise_scatter(x, d, bandwidth, loudest)};
}

TEST(DecayTraps, ACutResponseKeepsTheEdtItsRangeAllows) {
  // Noise-free, T 1.5 s cut at 0.5 s: no band meets a floor, and the last taps are the decay's
  // own, not noise: every EDT the decay range allows is given (a noise bound taken from the
  // last taps, as for a band whose floor the search missed, would withhold them).
  const std::vector<float> cut = direct_and_decay(kRate48k, 0.5, -10.0, 1.5, 7, 480);
  const Analysis a = analyse(cut, kRate48k);
  ASSERT_TRUE(a.decay.still_decaying);
  const RoomParameters p = room_parameters(cut, a, kOctaveBands);
  int given = 0;
  for (const BandParameters& b : p.bands) {
    if (b.decay.decay_range_db < kEdtDecayRangeDb) continue;
    EXPECT_TRUE(b.decay.edt) << b.nominal_hz << " Hz: " << b.decay.edt_withheld;
    given += b.decay.edt ? 1 : 0;
  }
  EXPECT_GE(given, 6);
  EXPECT_TRUE(p.broadband.decay.edt) << p.broadband.decay.edt_withheld;
}

TEST(DecayTraps, EdtScatterIsPredictedFromTheCurve) {
  // The 8-bit response above in 16 noise realisations: in each octave band the EDT's predicted
  // scatter (the root mean square of its 16 predictions) lies within a factor 0.6 to 1.7 of the
  // observed spread of the 16 EDTs (0.65 to 1.32 here, 0.76 to 1.37 over 64 realisations;
  // the spread of 16 scatters by about 18 % itself). A curve read as if its noise were twice as
  // wide comes out at 0.50 in the 63 Hz and 8 kHz octaves; without its signal-noise cross term
  // at 0.13 to 0.33, without the narrow band's slow noise counted once per independent value at
  // 0.03 to 0.3. And from the 250 Hz octave up the band EDTs of a clean response, noise 100 dB
  // down, scatter by under 0.1 %.
  std::vector<float> source = direct_and_decay(kRate48k, 1.0, -20.0, 0.4, 10, 480);
  for (float& v : source) v *= 2.0f;
  for (const BandFilter& f : band_filters(kRate48k, kOctaveBands)) {
    if (f.nominal_hz == 125.0) continue;  // 17 to 20 dB of range: no EDT to speak of
    SCOPED_TRACE(::testing::Message() << f.nominal_hz << " Hz");
    std::vector<double> edt, predicted;
    for (unsigned seed = 200; seed < 216; ++seed) {
      std::vector<float> w = source;
      add_noise(w, std::pow(10.0, -39.0 / 20.0), seed);
      for (float& v : w) v = std::round(v * 128.0f) / 128.0f;
      const BandEdt e = band_edt(w, f);
      if (std::isnan(e.edt_s)) continue;  // the band's range too short for its floor or its EDT
      edt.push_back(e.edt_s);
      predicted.push_back(e.scatter);
    }
    ASSERT_GE(edt.size(), 15u);
    double mean = 0.0, observed = 0.0, rms = 0.0;
    for (const double v : edt) mean += v / static_cast<double>(edt.size());
    for (const double v : edt) observed += (v - mean) * (v - mean) / static_cast<double>(edt.size() - 1);
    for (const double v : predicted) rms += v * v / static_cast<double>(predicted.size());
    const double ratio = std::sqrt(rms) / (std::sqrt(observed) / mean);
    EXPECT_GT(ratio, 0.6);
    EXPECT_LT(ratio, 1.7);
    if (f.nominal_hz >= 250.0) {
      std::vector<float> quiet = source;
      add_noise(quiet, 1e-5, 3);
      const BandEdt e = band_edt(quiet, f);
      EXPECT_LT(e.scatter, 1e-3);
    }
  }
}

// Every energy figure of one column, with whether it is withheld (NaN).
bool every_figure_withheld(const BandParameters& b) {
  const Figures f = figures(b);
  for (const double v : {f.edt, f.t20, f.t30, f.c50, f.c80, f.d50, f.ts}) {
    if (!std::isnan(v)) return false;
  }
  return true;
}

// C50, C80 and D50 of direct_and_decay() in closed form: the direct sound's energy 0.25 at the
// start (none where it was taken out: the decay is the start), the decay's E = 0.25
// 10^(-direct_db / 10) from the next tap, falling by q = exp(-2 ln(1000) / (T rate)) a tap, so
// that its first k taps hold E (1 - q^k).
struct ClosedForm {
  double c50, c80, d50;
};
ClosedForm direct_and_decay_closed_form(double rate, double direct_db, double rt, bool direct) {
  const double d = direct ? 0.25 : 0.0, decay = 0.25 * std::pow(10.0, -direct_db / 10.0);
  const double q = std::exp(-2.0 * std::log(1000.0) / (rt * rate));
  const auto early = [&](double seconds) {
    return d + decay * (1.0 - std::pow(q, static_cast<double>(taps_at(seconds, rate)) - (direct ? 1.0 : 0.0)));
  };
  const double total = d + decay;
  return {10.0 * std::log10(early(0.05) / (total - early(0.05))), 10.0 * std::log10(early(0.08) / (total - early(0.08))),
          100.0 * early(0.05) / total};
}

TEST(DecayTraps, AResponseThatStartsBeforeItsDataGivesNoEnergyFigure) {
  // An exponential decay of T 0.5 s, 1 s long, with or without a direct sound 10 dB under its
  // energy. Withheld, every energy figure of every band and broadband, with the reason: the
  // decay alone at tap 0 or a few taps in; the first 50 ms of the response missing (the file
  // begins mid-decay), also in noise; a Gaussian decay from tap 0, whose loudest tap lies a
  // little way in. Given, every figure, the closed form's: the same after 1 ms and a tap of
  // silence; 5 ms in, also in noise; and a direct sound at tap 0 or a few taps in, a response
  // exported with sample 0 at its direct sound. At 48 and 8 kHz, where 1 ms is 48 and 8 taps.
  constexpr double kT = 0.5;
  struct Case {
    const char* what;
    double rate;
    int64_t at;         // taps of silence ahead of the direct sound (or of the decay's first tap - 1)
    bool direct;        // the direct sound kept
    int64_t cut_taps;   // taps cut from the front of the response after that
    double noise_db;    // noise under the peak over the whole file; 0: none
    bool withheld;
  };
  const Case cases[] = {
      {"decay at tap 0", kRate48k, -1, false, 0, 0.0, true},
      {"decay at tap 0, 8 kHz", 8000.0, -1, false, 0, 0.0, true},
      {"decay 3 taps in", kRate48k, 2, false, 0, 0.0, true},
      {"decay 0.4 ms in", kRate48k, 18, false, 0, 0.0, true},  // 19 taps: 1 ms is a time, not a count of taps
      {"decay 7 taps in, 8 kHz", 8000.0, 6, false, 0, 0.0, true},
      {"mid-decay: the first 50 ms missing", kRate48k, 0, true, 2400, 0.0, true},
      {"mid-decay, in noise 80 dB down", kRate48k, 0, true, 2400, 80.0, true},
      {"decay 1 ms and a tap in", kRate48k, 48, false, 0, 0.0, false},
      {"decay 1 ms and a tap in, 8 kHz", 8000.0, 8, false, 0, 0.0, false},
      {"direct sound 5 ms in", kRate48k, 240, true, 0, 0.0, false},
      {"direct sound 5 ms in, 8 kHz", 8000.0, 40, true, 0, 0.0, false},
      {"direct sound 5 ms in, in noise 80 dB down", kRate48k, 240, true, 0, 80.0, false},
      {"direct sound at tap 0", kRate48k, 0, true, 0, 0.0, false},
      {"direct sound at tap 0, 8 kHz", 8000.0, 0, true, 0, 0.0, false},
      {"direct sound 3 taps in", kRate48k, 3, true, 0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> w = direct_and_decay(c.rate, 1.0 + static_cast<double>(c.at + 1) / c.rate, -10.0, kT, 3, c.at + 1);
    if (c.direct) {
      std::rotate(w.begin(), w.begin() + 1, w.end());  // the direct sound at `at`, its decay from the next tap
    } else {
      w[static_cast<size_t>(c.at + 1)] = 0.0f;
      w.erase(w.begin());  // the decay's first tap at at + 1, nothing before it
    }
    w.erase(w.begin(), w.begin() + c.cut_taps);
    if (c.noise_db > 0.0) add_noise(w, 0.5 * std::pow(10.0, -c.noise_db / 20.0), 4);
    const Analysis a = analyse(w, c.rate);
    EXPECT_EQ(a.start_before_data, c.withheld) << "start tap " << a.start;
    const RoomParameters p = room_parameters(w, a, kOctaveBands);
    EXPECT_EQ(std::isnan(p.t30_mid_s), c.withheld);
    for (size_t b = 0; b <= p.bands.size(); ++b) {
      const BandParameters& x = b < p.bands.size() ? p.bands[b] : p.broadband;
      SCOPED_TRACE(::testing::Message() << x.nominal_hz << " Hz (0: broadband): " << x.ratios.withheld);
      if (c.withheld) {
        EXPECT_TRUE(every_figure_withheld(x));
        for (const std::string* reason : {&x.ratios.withheld, &x.decay.withheld}) {
          EXPECT_NE(reason->find("EDT, T20, T30, C50, C80, D50, Ts withheld: the response starts at tap"),
                    std::string::npos) << *reason;
        }
      } else {
        EXPECT_EQ(x.ratios.withheld, "");
        EXPECT_EQ(x.decay.withheld, "");
        const Figures f = figures(x);
        // 1 s of T 0.5 s holds too few periods of 63 Hz for its T30 (the decay range).
        for (const double v : {f.edt, f.t20, f.c50, f.c80, f.d50, f.ts}) EXPECT_TRUE(std::isfinite(v)) << v;
        if (x.nominal_hz != 63.0) {
          EXPECT_TRUE(std::isfinite(f.t30));
        }
      }
    }
    if (!c.withheld) {
      const Figures f = figures(p.broadband);
      const ClosedForm cf = direct_and_decay_closed_form(c.rate, -10.0, kT, c.direct);
      EXPECT_NEAR(f.t30, kT, 0.05 * kT);
      EXPECT_NEAR(f.c50, cf.c50, 0.1);
      EXPECT_NEAR(f.c80, cf.c80, 0.1);
      EXPECT_NEAR(f.d50, cf.d50, 0.5);
    }
  }
  // A Gaussian decay from tap 0: its loudest tap a few ms in, its start at or near tap 0.
  std::vector<float> gauss(static_cast<size_t>(kRate48k), 0.0f);
  add_noise(gauss, 0.1, 9);
  for (size_t i = 0; i < gauss.size(); ++i) {
    gauss[i] *= static_cast<float>(std::exp(-std::log(1000.0) * static_cast<double>(i) / (kT * kRate48k)));
  }
  const Analysis a = analyse(gauss, kRate48k);
  EXPECT_GT(a.peak.index, 0);
  EXPECT_TRUE(a.start_before_data) << "start tap " << a.start << ", peak tap " << a.peak.index;
  EXPECT_TRUE(every_figure_withheld(room_parameters(gauss, a, kOctaveBands).broadband));
}

TEST(DecayTraps, AFewMillisecondsOfLeadChangeNoFigure) {
  // The direct sound 1 ms and a tap, 5 ms or 40 ms into the file, in noise 80 dB down: the
  // same figures in every band (within 0.01 s and 0.1 dB, Ts within 0.1 ms), the lead being no
  // part of any sum.
  const auto parameters_at = [](double lead_s) {
    const auto at = taps_at(lead_s, kRate48k);
    std::vector<float> w(static_cast<size_t>(at), 0.0f);
    const std::vector<float> response = direct_and_decay(kRate48k, 1.0, -10.0, 0.5, 3, 0);
    w.insert(w.end(), response.begin(), response.end());
    add_noise(w, 0.5 * std::pow(10.0, -80.0 / 20.0), 4);
    return parameters(w, kRate48k);
  };
  const RoomParameters reference = parameters_at(0.04);
  for (const double lead_s : {49.0 / kRate48k, 0.005}) {
    SCOPED_TRACE(::testing::Message() << lead_s * 1000.0 << " ms of lead");
    const RoomParameters p = parameters_at(lead_s);
    for (size_t b = 0; b <= p.bands.size(); ++b) {
      const Figures x = figures(b < p.bands.size() ? p.bands[b] : p.broadband);
      const Figures y = figures(b < reference.bands.size() ? reference.bands[b] : reference.broadband);
      SCOPED_TRACE(::testing::Message() << "band " << b);
      const struct {
        double x, y, tolerance;
      } rows[] = {{x.edt, y.edt, 0.01}, {x.t20, y.t20, 0.01}, {x.t30, y.t30, 0.01}, {x.c50, y.c50, 0.1},
                  {x.c80, y.c80, 0.1},  {x.d50, y.d50, 0.1},  {x.ts, y.ts, 0.1}};
      for (const auto& r : rows) {
        EXPECT_EQ(std::isnan(r.x), std::isnan(r.y));
        if (!std::isnan(r.y)) {
          EXPECT_NEAR(r.x, r.y, r.tolerance);
        }
      }
    }
  }
}

TEST(DecayTraps, ATailThatRisesIsNotCalledADecayStillFalling) {
  // T 1.2 s cut at 0.3 s: the last 50 ms fall, said as a decay the taps end before. The same
  // with its last 50 ms 15 dB louder (a sweep's band-limit ringing wrapped to the end, another
  // take): said as a rise, never as a fall of a negative figure.
  const std::vector<float> cut = direct_and_decay(kRate48k, 0.3, -10.0, 1.2, 6, 480);
  std::vector<float> rising = cut;
  const size_t tail = static_cast<size_t>(0.05 * kRate48k);
  for (size_t i = rising.size() - tail; i < rising.size(); ++i) rising[i] *= std::pow(10.0f, 15.0f / 20.0f);
  const struct {
    const std::vector<float>* w;
    const char* said;
    const char* never;
  } cases[] = {{&cut, "; the last 50 ms still fall ", " rise "},
               {&rising, "; the last 50 ms rise ", "still fall"}};
  for (const auto& c : cases) {
    const Analysis a = analyse(*c.w, kRate48k);
    ASSERT_TRUE(a.decay.still_decaying) << c.said;
    const std::string text = summary_text(Source{"x", "test", c.w->size()}, a, room_parameters(*c.w, a, kOctaveBands));
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    EXPECT_EQ(text.find(c.never), std::string::npos) << text;
    EXPECT_EQ(text.find("fall -"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lmsview::report
