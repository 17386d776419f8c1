// The frequency table: see frequency_table.h for the method.
#include "frequency_table.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include "atomic_replace.h"
#include "magnitude_response.h"
#include "text_format.h"

namespace lmsview::spectrum {

namespace {

using Complex = std::complex<double>;

// `phase` moved by whole turns to lie within half a turn of `near`.
double nearest_turn(double phase, double near) {
  // Moves the phase by the whole number of turns that brings it within half a turn of `near`; e.g.
  // phase 3.0 near -3.0 gives (6.0 / 6.283) rounded to 1, so the result is 3.0 - 6.283 = -3.283.
  constexpr double kTurn = 2.0 * std::numbers::pi;
  return phase - kTurn * std::round((phase - near) / kTurn);
}

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

}  // namespace

std::string table_cell(double v, int decimals) {
  // A value that is not finite, such as the -inf dB of an exact zero, becomes an empty cell.
  if (!std::isfinite(v)) return "";
  std::string s = format("%.*f", decimals, v);
  // A locale whose decimal point is a comma would make format() write one; it is swapped back to
  // '.'.
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  // A minus sign followed only by zeros and points is dropped, so -0.0004 printed at two places
  // becomes "0.00", not "-0.00".
  if (s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
  return s;
}

std::string distortion_csv_path(const std::string& response_path) {
  std::string base = response_path;
  // Both accepted extensions are four characters long, so the base is the name without them, e.g.
  // "room.wav" becomes "room.distortion.csv".
  if (has_extension(base, ".wav") || has_extension(base, ".txt")) base.resize(base.size() - 4);
  return base + ".distortion.csv";
}

std::string comment_text(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

FrequencyTable frequency_table(std::span<const float> w, double rate_hz, double latency_samples,
                               const SmoothedResponse& smoothed, double transform_seconds) {
  FrequencyTable t;
  t.rate_hz = rate_hz;
  t.octave_divisor = smoothed.octave_divisor;
  t.latency_samples = latency_samples;
  if (w.empty() || smoothed.frequency_hz.empty()) return t;
  // The transform is at least as long as the taps, so a response longer than transform_seconds is
  // not cut short; at 48 kHz the 16 s default gives 768000 points.
  const int n = std::max(static_cast<int>(w.size()), static_cast<int>(std::ceil(transform_seconds * rate_hz)));
  std::vector<Complex> h = padded_transform(w, n);  // then advanced by the latency
  const double bin_hz = rate_hz / n;
  const double nyquist = rate_hz / 2.0;

  // Advance every bin by the latency, unwrap its phase from DC up, and keep running sums of
  // the complex values for the window means.
  std::vector<double> unwrapped(h.size());
  std::vector<Complex> running(h.size() + 1);
  for (size_t k = 0; k < h.size(); ++k) {
    // Bin k lies at k rate / n Hz, so this is the header's 2 pi f L / rate; e.g. L = 10.5 at k =
    // n/4 turns the bin by 5.25 pi.
    const double advance = 2.0 * std::numbers::pi * static_cast<double>(k) * latency_samples / n;
    h[k] *= std::polar(1.0, advance);
    const double phase = std::arg(h[k]);
    // Each bin's phase is placed on the turn nearest the previous bin's, which unwraps it from DC
    // up.
    unwrapped[k] = k == 0 ? phase : nearest_turn(phase, unwrapped[k - 1]);
    // running[0] is zero, so the sum of bins first..last is running[last + 1] - running[first].
    running[k + 1] = running[k] + h[k];
  }

  const size_t rows = smoothed.frequency_hz.size();
  std::vector<double> smoothed_phase_rad(rows);
  for (size_t i = 0; i < rows; ++i) {
    const double f = smoothed.frequency_hz[i];
    // The raw values between the bins around f.
    const double x = std::min(f / bin_hz, static_cast<double>(h.size() - 1));
    const auto k0 = std::min(static_cast<size_t>(x), h.size() - 2);
    const double frac = x - static_cast<double>(k0);
    const Complex raw = h[k0] * (1.0 - frac) + h[k0 + 1] * frac;
    // Interpolating the unwrapped phases rather than std::arg of `raw` keeps the turn count
    // between bins.
    const double raw_phase = unwrapped[k0] * (1.0 - frac) + unwrapped[k0 + 1] * frac;
    // The mean complex response over the smoothing window, on the turn nearest the previous
    // point's (the first point: nearest the raw phase).
    const auto [first, last] = smoothing_window(f, smoothed.octave_divisor, bin_hz, nyquist, h.size());
    const Complex mean = (running[last + 1] - running[first]) / static_cast<double>(last + 1 - first);
    // Only the first grid point takes its turn from the raw phase; each later one follows the
    // smoothed phase before it.
    smoothed_phase_rad[i] = nearest_turn(std::arg(mean), i == 0 ? raw_phase : smoothed_phase_rad[i - 1]);

    t.frequency_hz.push_back(f);
    // An exact zero gives -inf here, which table_cell leaves empty.
    t.magnitude_db.push_back(20.0 * std::log10(std::abs(raw)));
    t.magnitude_smoothed_db.push_back(smoothed.magnitude_db[i]);
    t.phase_deg.push_back(degrees(raw_phase));
    t.phase_smoothed_deg.push_back(degrees(smoothed_phase_rad[i]));
  }
  // Group delay -d(phase)/d(omega), in ms.
  for (size_t i = 0; i < rows; ++i) {
    // The ends take one-sided differences; a grid of one row has hi == lo and gets NaN, an empty
    // cell.
    const size_t lo = i == 0 ? 0 : i - 1;
    const size_t hi = i + 1 == rows ? i : i + 1;
    const double d_omega = 2.0 * std::numbers::pi * (t.frequency_hz[hi] - t.frequency_hz[lo]);
    // Phase in radians over rad/s gives seconds, hence the factor 1000 for ms.
    t.group_delay_smoothed_ms.push_back(
        hi == lo ? std::nan("") : -1000.0 * (smoothed_phase_rad[hi] - smoothed_phase_rad[lo]) / d_omega);
  }
  return t;
}

std::vector<FrequencyColumn> frequency_columns(const FrequencyTable& t) {
  std::vector<FrequencyColumn> columns{{"frequency_hz", &t.frequency_hz, 3},
                                       {"magnitude_db", &t.magnitude_db, 3},
                                       {"magnitude_smoothed_db", &t.magnitude_smoothed_db, 3},
                                       {"phase_deg", &t.phase_deg, 2},
                                       {"phase_smoothed_deg", &t.phase_smoothed_deg, 2},
                                       {"group_delay_smoothed_ms", &t.group_delay_smoothed_ms, 4}};
  // The SNR column is listed only when something filled it, so the CSV header and the JSON keys
  // follow its presence.
  if (!t.snr_smoothed_db.empty()) columns.push_back({"snr_smoothed_db", &t.snr_smoothed_db, 2});
  return columns;
}

std::string frequency_csv(const FrequencyTable& t, const std::string& source) {
  std::string out = "# " + t.producer + " frequency response\n";
  out += "# source: " + comment_text(source) + "\n";
  out += format("# sample_rate_hz: %.10g\n", t.rate_hz);
  out += format("# latency_removed_samples: %.4f (%.5f ms): phase and group delay are of the response advanced by this\n",
                t.latency_samples, 1000.0 * t.latency_samples / t.rate_hz);
  out += format("# smoothing: 1/%d octave (magnitude: mean power; phase and group delay: mean complex response)\n",
                t.octave_divisor);
  out += format("# grid: %d points per octave from %g Hz to the Nyquist frequency\n", kSmoothingPointsPerOctave,
                kSmoothingLowestHz);
  if (!t.snr_smoothed_db.empty()) {
    out += "# snr: the smoothed power over the noise left in the average, N / (K |X|^2), from the "
           "period-to-period differences (noise only: no distortion); empty: no noise seen\n";
  }
  const std::vector<FrequencyColumn> columns = frequency_columns(t);
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c) out += ",";
    out += columns[c].name;
  }
  out += "\n";
  for (size_t i = 0; i < t.frequency_hz.size(); ++i) {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c) out += ",";
      out += table_cell((*columns[c].values)[i], columns[c].decimals);  // an empty cell: -inf dB
    }
    out += "\n";
  }
  return out;
}

std::string write_frequency_csv(const std::string& path, const FrequencyTable& t, const std::string& input) {
  // The check against the input comes first, so no file is touched when the two paths name the
  // same file.
  if (!input.empty() && same_file(path, input)) return "cannot write " + path + ": it is the input file " + input;
  const std::string text = frequency_csv(t, input);
  // replace_file's returned string is passed back unchanged: empty on success, otherwise the
  // message.
  return replace_file(path, [&](int fd) { return write_all(fd, text); });
}

}  // namespace lmsview::spectrum
