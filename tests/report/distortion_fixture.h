// A harmonic distortion table with closed-form levels, as lmsview_measure --signal sweep writes
// one (its columns in its order), for the report's distortion panel tests.
//
// Third octaves of the fundamental, 1000 2^(n/3) Hz from 24.8 Hz up to under the Nyquist
// frequency over 2.2; harmonic k at a constant kLevelDb[k] and its noise floor at kNoiseDb[k],
// both empty where k f reaches the Nyquist frequency (past the sweep); harmonic 3 empty (under
// its noise) in the 1 kHz band, its noise floor still given; THD the power sum of the harmonics
// given.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace lmsview::report::testing {

constexpr double kLevelDb[6] = {0, 0, -40.0, -43.0, -60.0, -70.0};
constexpr double kNoiseDb[6] = {0, 0, -90.0, -95.0, -100.0, -105.0};
constexpr int kUnderNoiseBand = 0;  // n of 1000 2^(n/3) Hz where harmonic 3 is empty

inline double band_hz(int n) { return 1000.0 * std::pow(2.0, n / 3.0); }
inline bool harmonic_given(int k, int n, double rate_hz) {
  return k * band_hz(n) < rate_hz / 2.0 && !(k == 3 && n == kUnderNoiseBand);
}
inline bool noise_given(int k, int n, double rate_hz) { return k * band_hz(n) < rate_hz / 2.0; }
// The bands n of the table at `rate_hz`.
inline std::vector<int> bands(double rate_hz) {
  std::vector<int> n;
  for (int i = -16; 2.2 * band_hz(i) < rate_hz / 2.0; ++i) n.push_back(i);
  return n;
}
inline double thd_db(int n, double rate_hz) {
  double power = 0.0;
  for (int k = 2; k <= 5; ++k) {
    if (harmonic_given(k, n, rate_hz)) power += std::pow(10.0, kLevelDb[k] / 10.0);
  }
  return 10.0 * std::log10(power);
}

inline std::string cell(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

inline std::string distortion_header() {
  std::string h = "frequency_hz,thd_db,thd_percent";
  for (int k = 2; k <= 5; ++k) {
    // Appends throughout: g++ 12's hardened -O2 sees a false -Wrestrict in "x" + std::string.
    const std::string name = std::string("h") += std::to_string(k);
    h += ',';
    h += name;
    h += "_db,";
    h += name;
    h += "_percent,";
    h += name;
    h += "_noise_db";
  }
  return h;
}

// The CSV's text: three comment lines (the rate's the second), the header, one row per band.
inline std::string distortion_csv(double rate_hz) {
  std::string out = "# lmsview_measure harmonic distortion\n# sample_rate_hz: " + cell(rate_hz, 0) +
                    "\n# bands: third octaves of the fundamental\n" + distortion_header() + "\n";
  for (const int n : bands(rate_hz)) {
    const double thd = thd_db(n, rate_hz);
    out += cell(band_hz(n), 1) + "," + cell(thd, 2) + "," + cell(100.0 * std::pow(10.0, thd / 20.0), 4);
    for (int k = 2; k <= 5; ++k) {
      const bool given = harmonic_given(k, n, rate_hz);
      out += ',';
      if (given) out += cell(kLevelDb[k], 2);
      out += ',';
      if (given) out += cell(100.0 * std::pow(10.0, kLevelDb[k] / 20.0), 4);
      out += ',';
      if (noise_given(k, n, rate_hz)) out += cell(kNoiseDb[k], 2);
    }
    out += "\n";
  }
  return out;
}

}  // namespace lmsview::report::testing
