// The magnitude response of the measured path: the taps' discrete Fourier transform.
#pragma once

#include <span>
#include <vector>

namespace lmsview::report {

struct Spectrum {
  double bin_hz = 0.0;                // spacing of the bins: rate / tap count (2 Hz for 0.5 s)
  std::vector<double> magnitude_db;   // 20 log10 |H| for bins 0 .. count/2 (DC to Nyquist)
};

// |H| of the taps as they are (no window: the taps are the whole response, and a window
// would bend its tail), 0 dB = a gain of 1. Computed with FFTW.
Spectrum magnitude_response(std::span<const float> w, double rate_hz);

}  // namespace lmsview::report
