// The response's signal-to-noise ratio per frequency: the response's power |H|^2 over the noise
// left in its average, U = N / (K |X|^2) (period_noise.h). Noise only: distortion and a signal
// of the excitation's period are not in U (the phase sets' spread finds those).
//
// Two forms, one rule (sums of power over sums of U, so that a notch counts for what it removes):
//   - third-octave bands (the JSON): centres 1000 x 2^(n/3) Hz, band edges a sixth of an octave
//     either side, the L-point bins of the model within the band, from the lowest band that
//     holds a bin at or above max(20 Hz, rate / L)'s band to the last band whose centre lies
//     under the Nyquist frequency (its upper edge cut there);
//   - the frequency table's grid (the CSV beside the WAV): the table's smoothed magnitude over
//     U averaged over the same 1/d-octave window (spectrum::smoothing_window).
#pragma once

#include <cstdint>
#include <vector>

#include <string>

#include "frequency_table.h"
#include "identification.h"
#include "period_noise.h"

namespace lmsview::measure {

struct BandSnr {
  double centre_hz = 0.0;
  double snr_db = 0.0;  // +inf where no noise was seen
};

std::vector<BandSnr> snr_by_third_octave(const std::vector<double>& model, const PeriodNoise& noise,
                                         int64_t periods_averaged, int64_t rate);

// The SNR at each of the table's grid frequencies, in dB.
std::vector<double> snr_on_grid(const spectrum::FrequencyTable& t, const PeriodNoise& noise,
                                int64_t periods_averaged, int64_t taps);

// The table's file beside a WAV: x.wav gives x.csv (any other name: the name plus ".csv").
std::string frequency_table_path(const std::string& wav_path);

// The model's frequency table (spectrum/frequency_table.h, 1/6 octave, its peak's sub-sample
// latency removed) with the SNR column, written to `path`; `wav` is the response's file, named
// as the source and never overwritten. "" or why not.
std::string write_snr_table(const std::string& path, const PeriodicIdentification& id, const PeriodNoise& noise,
                            const std::string& wav);

}  // namespace lmsview::measure
