// The per-frequency noise of the period average from consecutive periods' differences
// (period_noise.h).
#include "period_noise.h"

#include <fftw3.h>

#include <algorithm>

namespace lmsview::measure {

// Estimates the noise power per frequency bin from consecutive periods of the microphone and turns
// it into the variance of the averaged response. The constructor keeps the excitation's power
// spectrum, and push and skip then advance one frame at a time. Each completed usable period is
// differenced with the previous usable one, and that difference's spectrum is added into noise_.
// uncertainty divides the mean noise by the periods averaged and the excitation power.
PeriodNoise::PeriodNoise(int64_t period, int64_t periods_per_set, const float* x)
    : L_(period),
      per_set_(periods_per_set),
      x_power_(static_cast<size_t>(period / 2 + 1)),
      period_(static_cast<size_t>(period)),
      previous_(static_cast<size_t>(period)),
      diff_(static_cast<size_t>(period)),
      spectrum_(static_cast<size_t>(period / 2 + 1)),
      noise_(static_cast<size_t>(period / 2 + 1)) {
  plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(L_), diff_.data(),
                               reinterpret_cast<fftw_complex*>(spectrum_.data()), FFTW_ESTIMATE);
  // The plan is bound to diff_ and spectrum_, so the excitation is passed through those same
  // buffers once.
  std::copy(x, x + L_, diff_.begin());
  fftw_execute(static_cast<fftw_plan>(plan_));
  for (size_t k = 0; k < x_power_.size(); ++k) x_power_[k] = std::norm(spectrum_[k]);
}

PeriodNoise::~PeriodNoise() { fftw_destroy_plan(static_cast<fftw_plan>(plan_)); }

void PeriodNoise::push(const float* d, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    period_[static_cast<size_t>(pos_)] = d[i];
    ++frames_;
    if (++pos_ == L_) complete_period();
  }
}

void PeriodNoise::skip(int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    spoilt_ = true;
    ++frames_;
    if (++pos_ == L_) complete_period();
  }
}

void PeriodNoise::complete_period() {
  pos_ = 0;
  const int64_t p = frames_ / L_ - 1;  // the period just completed
  // Usable: whole, not the stream's first, not the first of its set's turn.
  const bool usable = !spoilt_ && p >= 1 && p % per_set_ != 0;
  spoilt_ = false;
  if (usable && have_previous_) {
    double energy = 0.0;
    for (size_t i = 0; i < diff_.size(); ++i) {
      diff_[i] = static_cast<double>(period_[i]) - static_cast<double>(previous_[i]);
      energy += diff_[i] * diff_[i];
    }
    const int64_t n = std::min<int64_t>(recent_count_, 4);
    // The first pair is compared with itself and is therefore always kept; every pair's energy
    // enters the four-slot ring, dropped ones included.
    const double smallest = n > 0 ? *std::min_element(recent_, recent_ + n) : energy;
    recent_[recent_count_ % 4] = energy;
    ++recent_count_;
    if (!(energy > kOutOfLine * smallest)) {
      fftw_execute(static_cast<fftw_plan>(plan_));
      // Halved because the difference carries the noise of both periods.
      for (size_t k = 0; k < noise_.size(); ++k) noise_[k] += 0.5 * std::norm(spectrum_[k]);
      ++pairs_;
    }
  }
  have_previous_ = usable;
  if (usable) previous_.swap(period_);
}

double PeriodNoise::uncertainty(int64_t k, int64_t periods_averaged) const {
  const double x = x_power_[static_cast<size_t>(k)];
  // Returns 0 before any averaging or where the excitation has no power in bin k, instead of
  // dividing by zero.
  if (periods_averaged <= 0 || !(x > 0.0)) return 0.0;
  return noise_power(k) / (static_cast<double>(periods_averaged) * x);
}

}  // namespace lmsview::measure
