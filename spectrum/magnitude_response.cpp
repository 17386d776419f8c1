/*
 * Turns taps into their spectrum. padded_transform runs one FFTW real-to-complex transform of the
 * taps, zero-padded to n, and copies the n / 2 + 1 bins into a vector. magnitude_response calls it
 * with n equal to the tap count and turns each bin into dB.
 */
#include "magnitude_response.h"

#include <fftw3.h>

#include <cmath>
#include <complex>


namespace lmsview::spectrum {

std::vector<std::complex<double>> padded_transform(std::span<const float> w, int n) {
  if (n <= 0) return {};
  // A real input's transform mirrors itself above the Nyquist frequency, so bins 0 .. n / 2 hold
  // all of it: 4000 taps give 2001 bins.
  const int bins = n / 2 + 1;
  double* in = fftw_alloc_real(static_cast<size_t>(n));
  fftw_complex* out = fftw_alloc_complex(static_cast<size_t>(bins));
  // FFTW_ESTIMATE plans without trial runs and leaves `in` alone, so it is filled afterwards.
  const fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  // Places past the end of the taps are filled with zeros.
  for (int i = 0; i < n; ++i) in[i] = i < static_cast<int>(w.size()) ? w[static_cast<size_t>(i)] : 0.0;
  fftw_execute(plan);
  std::vector<std::complex<double>> h(static_cast<size_t>(bins));
  for (int k = 0; k < bins; ++k) h[static_cast<size_t>(k)] = {out[k][0], out[k][1]};
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
  return h;
}

Spectrum magnitude_response(std::span<const float> w, double rate_hz) {
  const int n = static_cast<int>(w.size());
  Spectrum s;
  if (n == 0) return s;
  // For example, 4000 taps at 8000 Hz give bins 2 Hz apart.
  s.bin_hz = rate_hz / n;
  const std::vector<std::complex<double>> h = padded_transform(w, n);
  s.magnitude_db.resize(h.size());
  // A bin whose magnitude is exactly zero gives minus infinity dB.
  for (size_t k = 0; k < h.size(); ++k) s.magnitude_db[k] = 20.0 * std::log10(std::hypot(h[k].real(), h[k].imag()));
  return s;
}

}  // namespace lmsview::spectrum
