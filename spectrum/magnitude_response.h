// The magnitude response of the measured path: the taps' discrete Fourier transform.
#pragma once

#include <complex>
#include <span>
#include <vector>

namespace lmsview::spectrum {

struct Spectrum {
  double bin_hz = 0.0;                // spacing of the bins: rate / tap count (2 Hz for 0.5 s)
  std::vector<double> magnitude_db;   // 20 log10 |H| for bins 0 .. count/2 (DC to Nyquist)
};

// |H| of the taps as they are (no window: the taps are the whole response, and a window
// would bend its tail), 0 dB = a gain of 1. Computed with FFTW.
Spectrum magnitude_response(std::span<const float> w, double rate_hz);

// The transform of the taps followed by zeros up to n (n at least the taps), bins 0 .. n / 2:
// the one transform under the raw, the smoothed and the tabled responses. Computed with FFTW.
std::vector<std::complex<double>> padded_transform(std::span<const float> w, int n);

}  // namespace lmsview::spectrum
