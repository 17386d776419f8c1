// The noise left in the averaged response, per frequency: the uncertainty the live window draws
// under the frequency response and the per-band SNR of the JSON summary.
//
// Method: the microphone's periods are the same loop response to the same excitation period
// plus noise, so the difference of two consecutive periods of one phase set holds the noise
// only: e = d_p - d_{p-1}. Its transform E (unnormalised DFT of L) has E|E_k|^2 = 2 N_k, where
// N_k = E|V_k|^2 is the noise's power in bin k of one period (L s2 for white noise of variance
// s2). The estimate of N_k is the mean of |E_k|^2 / 2 over the pairs heard. The average of K
// periods then carries V_k / K, and the response H_k = D_k / X_k carries the variance
//   U_k = N_k / (K |X_k|^2)
// which falls 3 dB per doubling of K. |X_k| is the excitation's own transform, the same in every
// phase set (a flat magnitude).
//
// What it shows: the noise only. A distortion or a foreign signal of the same period repeats
// in every period of a set and cancels in the difference; the phase sets' spread (identification.h)
// is what finds those.
//
// Departures: a pair is used only when both periods are whole (no frames lost), lie in the same
// turn of one phase set, and neither is the first of its turn (that one carries the other set's
// tail) nor the first period of the stream (the loop filling). A pair whose energy exceeds
// kOutOfLine times the smallest of the last four pairs' is dropped, the path watch's rule
// (identification.h): a moved microphone or a slam is not noise of the average that follows.
//
// Threads: the program's main thread only (it is fed from the same drain as the
// identification); nothing here runs in the audio callback.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace lmsview::measure {

class PeriodNoise {
 public:
  static constexpr double kOutOfLine = 4.0;

  // period: L samples; periods_per_set as the identification's; x: one period of the
  // excitation (its transform's magnitude is the same for every set).
  PeriodNoise(int64_t period, int64_t periods_per_set, const float* x);
  ~PeriodNoise();
  PeriodNoise(const PeriodNoise&) = delete;
  PeriodNoise& operator=(const PeriodNoise&) = delete;

  // The microphone's next samples, frame n aligned with excitation sample n % L.
  void push(const float* d, int64_t count);
  // Frames lost: the periods they fall in are not used.
  void skip(int64_t count);

  int64_t pairs() const { return pairs_; }
  int64_t bins() const { return static_cast<int64_t>(noise_.size()); }  // L / 2 + 1
  // |X_k|^2, the excitation's power in bin k.
  double excitation_power(int64_t k) const { return x_power_[static_cast<size_t>(k)]; }
  // N_k, the noise's power in bin k of one period (0 before a pair).
  double noise_power(int64_t k) const { return pairs_ > 0 ? noise_[static_cast<size_t>(k)] / static_cast<double>(pairs_) : 0.0; }
  // U_k = N_k / (K |X_k|^2): the variance of the response's bin k after K averaged periods.
  double uncertainty(int64_t k, int64_t periods_averaged) const;

 private:
  void complete_period();

  int64_t L_;
  int64_t per_set_;
  std::vector<double> x_power_;   // |X_k|^2
  std::vector<float> period_;     // the period being filled (as heard: float)
  std::vector<float> previous_;   // the one before
  std::vector<double> diff_;      // FFT input
  std::vector<std::complex<double>> spectrum_;
  std::vector<double> noise_;     // sum over pairs of |E_k|^2 / 2
  void* plan_ = nullptr;          // fftw_plan r2c of diff_ into spectrum_
  int64_t frames_ = 0;
  int64_t pos_ = 0;
  bool spoilt_ = false;
  bool have_previous_ = false;
  int64_t pairs_ = 0;
  double recent_[4] = {};         // the last pairs' energies
  int64_t recent_count_ = 0;
};

}  // namespace lmsview::measure
