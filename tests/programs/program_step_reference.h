// An independent model of the program-side identification step (lmsview_blas, lmsview_ext),
// written from the step's definition operation by operation, not from the program's code: the
// 32-bit xorshift excitation, the sample conversions, the power recursion and the step factor,
// each rounded to float exactly where the definition stores a float, on arrays of its own driven
// through vexel's kernels (which their own tests pin). A test steps a program's callback and this
// model side by side and compares every output sample and the coefficients bit for bit.
#pragma once

#include <vexel.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace program_ref {

constexpr int64_t kTaps = 4000;

class Step {
 public:
  // One frame of the stream: the microphone sample in, the loudspeaker sample out. The first
  // frame only clears the model (and plays silence, as the programs choose to).
  int16_t frame(int16_t mic) {
    if (first_frame_) {
      first_frame_ = false;
      xbuf_.fill(0.0f);
      w_.fill(0.0f);
      return 0;
    }
    const float x = static_cast<float>(next_sign() * 0.1);
    const auto out = static_cast<int16_t>(std::floor(double{x} * 32768.0));
    const float d = static_cast<float>(static_cast<double>(mic) / 32768.0);
    const float y = vexel_fir(x, xbuf_.data(), w_.data(), kTaps, &index_);
    const float e = d - y;
    pow_est_ = static_cast<float>(double{pow_est_} * 0.9995 + (double{x} * double{x}) * kWeight);
    const float alpha = static_cast<float>((double{e} * 6e-5) / double{pow_est_});
    vexel_lms(w_.data(), alpha, xbuf_.data(), kTaps, index_);
    return out;
  }

  const float* coefficients() const { return w_.data(); }
  float power() const { return pow_est_; }

 private:
  // xorshift on 32 bits: 10 left, 3 right, 1 left; the sign from bit 0 of the new state.
  double next_sign() {
    state_ ^= state_ << 10;
    state_ ^= state_ >> 3;
    state_ ^= state_ << 1;
    return (state_ & 1u) ? 1.0 : -1.0;
  }

  // The power input weight 1 - 0.9995 as double arithmetic gives it, by its bit pattern.
  static constexpr double kWeight = std::bit_cast<double>(uint64_t{0x3F40624DD2F1A800u});

  bool first_frame_ = true;
  uint32_t state_ = 0x5A0FA5F0u;
  float pow_est_ = 100.0f;
  int64_t index_ = 0;
  alignas(64) std::array<float, 2 * kTaps> xbuf_{};
  alignas(64) std::array<float, kTaps> w_{};
};

}  // namespace program_ref
