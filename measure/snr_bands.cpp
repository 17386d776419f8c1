// The response's SNR per third-octave band and on the frequency table's grid (snr_bands.h).
#include "snr_bands.h"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <limits>

#include "model_reading.h"
#include "smoothed_response.h"

namespace lmsview::measure {

std::vector<BandSnr> snr_by_third_octave(const std::vector<double>& model, const PeriodNoise& noise,
                                         int64_t periods_averaged, int64_t rate) {
  std::vector<BandSnr> bands;
  const auto L = static_cast<int64_t>(model.size());
  // Returns no bands unless the model has two taps or more, the noise was estimated on the same
  // L-point grid (L / 2 + 1 bins), and at least one period was averaged.
  if (L < 2 || noise.bins() != L / 2 + 1 || periods_averaged <= 0) return bands;
  std::vector<double> in(model.size());
  std::vector<std::complex<double>> h(static_cast<size_t>(L / 2 + 1));
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(L), in.data(), reinterpret_cast<fftw_complex*>(h.data()),
                                        FFTW_ESTIMATE);
  in = model;  // after planning, which may use the arrays
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  const double fs = static_cast<double>(rate);
  const double bin_hz = fs / static_cast<double>(L);
  const double nyquist = 0.5 * fs;
  // This floor keeps the DC bin and anything under 20 Hz out of the lowest band; at 48000 Hz with
  // L = 4800 a bin is 10 Hz and the floor stays 20 Hz.
  const double lowest = std::max(20.0, bin_hz);
  // A sixth of an octave either side gives each band a third of an octave; n runs over centres
  // from under 1 Hz to above 800 kHz, so the Nyquist test is what ends the loop.
  const double edge = std::pow(2.0, 1.0 / 6.0);
  for (int n = -30; n < 30; ++n) {
    const double centre = 1000.0 * std::pow(2.0, n / 3.0);
    if (centre * edge < lowest) continue;
    if (centre >= nyquist) break;
    const double lo = centre / edge, hi = std::min(centre * edge, nyquist);
    double power = 0.0, u = 0.0;
    int64_t count = 0;
    // Takes the bins from the first at or above lo up to the last under hi; the bins() bound also
    // keeps k inside h, which has the same L / 2 + 1 entries.
    for (auto k = static_cast<int64_t>(std::ceil(lo / bin_hz)); k < noise.bins() && static_cast<double>(k) * bin_hz < hi; ++k) {
      power += std::norm(h[static_cast<size_t>(k)]);
      u += noise.uncertainty(k, periods_averaged);
      ++count;
    }
    if (count == 0) continue;
    // Power and uncertainty are summed before the ratio, so a notch lowers its band's SNR by the
    // power it removes; a band whose summed uncertainty is zero reads +inf.
    bands.push_back({centre, u > 0.0 ? 10.0 * std::log10(power / u) : std::numeric_limits<double>::infinity()});
  }
  return bands;
}

std::vector<double> snr_on_grid(const spectrum::FrequencyTable& t, const PeriodNoise& noise,
                                int64_t periods_averaged, int64_t taps) {
  std::vector<double> out;
  const double bin_hz = t.rate_hz / static_cast<double>(taps);
  // Prefix sums of the uncertainty, with running[k] holding bins 0..k-1, so each grid point's
  // window average costs two lookups whatever its width.
  std::vector<double> running(static_cast<size_t>(noise.bins()) + 1, 0.0);
  for (int64_t k = 0; k < noise.bins(); ++k)
    running[static_cast<size_t>(k) + 1] = running[static_cast<size_t>(k)] + noise.uncertainty(k, periods_averaged);
  for (size_t i = 0; i < t.frequency_hz.size(); ++i) {
    const auto [first, last] = spectrum::smoothing_window(t.frequency_hz[i], t.octave_divisor, bin_hz, 0.5 * t.rate_hz,
                                                          static_cast<size_t>(noise.bins()));
    // Mean uncertainty over bins first..last inclusive; first = 3 and last = 6 give (running[7] -
    // running[3]) / 4.
    const double u = (running[last + 1] - running[first]) / static_cast<double>(last + 1 - first);
    out.push_back(u > 0.0 ? t.magnitude_smoothed_db[i] - 10.0 * std::log10(u) : std::numeric_limits<double>::infinity());
  }
  return out;
}

std::string frequency_table_path(const std::string& wav_path) {
  const size_t n = wav_path.size();
  // Only a three-letter wav or WAV extension is swapped; x.Wav keeps its whole name and gives
  // x.Wav.csv.
  if (n > 4 && wav_path[n - 4] == '.' && (wav_path.compare(n - 3, 3, "wav") == 0 || wav_path.compare(n - 3, 3, "WAV") == 0))
    return wav_path.substr(0, n - 4) + ".csv";
  return wav_path + ".csv";
}

std::string write_snr_table(const std::string& path, const PeriodicIdentification& id, const PeriodNoise& noise,
                            const std::string& wav) {
  const std::vector<float>& w = id.model();
  const auto rate = static_cast<double>(id.settings().rate);
  // The 6 is the 1/6-octave smoothing; snr_on_grid takes the window width from the table's own
  // divisor, so the SNR column follows it.
  const spectrum::SmoothedResponse smoothed = spectrum::smoothed_response(w, 6, rate);
  spectrum::FrequencyTable t = spectrum::frequency_table(w, rate, read_model(w).latency_fine, smoothed);
  t.producer = "lmsview_measure";
  // Needs the table's grid and smoothed magnitudes already filled; the taps give the bin width the
  // noise was estimated at.
  t.snr_smoothed_db = snr_on_grid(t, noise, id.periods_averaged(), id.settings().taps);
  return spectrum::write_frequency_csv(path, t, wav);
}

}  // namespace lmsview::measure
