// One normalised-LMS identification step on the 4000-tap model, shared by the per-sample routine
// libraries. Internal to them: it is compiled into each library with hidden visibility and never
// installed; the libraries differ only in who owns the delay line and the coefficients.
//
// Per sample: take a random sign from the 64-bit xorshift generator and send it as the excitation
// r = +-0.1; push r into the doubled delay line and take the model output y (vexel_fir); track the
// excitation power with a one-pole smoother (time constant 2000 samples); adapt the coefficients by
// alpha = mu * (x - y) / power (vexel_lms). Products and quotients are formed in double and stored
// as float, operation by operation, so every build produces the same coefficients bit for bit.
#ifndef TAMRIX_NLMS_STEP_H
#define TAMRIX_NLMS_STEP_H

#include <algorithm>
#include <cstdint>

#include "vexel.h"

namespace tamrix {

inline constexpr int64_t kTaps = 4000;
inline constexpr double kAmplitude = 0.1;
inline constexpr double kSmoothing = 0.9995;
// The smoother's input weight is 1 - 0.9995 as the double subtraction gives it
// (0.0004999999999999449), not the double nearest to 0.0005: the power recursion is defined on
// this exact value.
inline constexpr double kPowerWeight = 1.0 - kSmoothing;
inline constexpr double kStepSize = 6e-5;

// The part of the state the library keeps for itself. The power estimate starts high (100.0) so
// that the first steps adapt gently; it decays toward the excitation power 0.01 over ~0.25 s.
struct StepState {
  int64_t index;       // write position in the delay line, counting down
  float pow_est;       // smoothed excitation power
  uint64_t generator;  // xorshift state
};

inline constexpr StepState kLoadState{0, 100.0f, 0x60356F936267EE53u};

// 64-bit xorshift with the shift triple (3, 43, 11); the sign comes from bit 0 of the new state.
inline int32_t next_sign(uint64_t& u) {
  u ^= u << 3;
  u ^= u >> 43;
  u ^= u << 11;
  return (u & 1u) != 0 ? 1 : -1;
}

// Empties the delay line and the model; the generator and the power estimate run on, so a
// later reset continues the excitation sequence and keeps the step size it had reached.
inline void reset(float* xbuf, float* w, StepState& s) {
  std::fill_n(xbuf, 2 * kTaps, 0.0f);
  std::fill_n(w, kTaps, 0.0f);
  s.index = 0;
}

// x: the microphone sample; sign: the generator's next result (the caller draws it, so that the
// library decides which generator function the step goes through); out receives the excitation
// sample sent with this step.
inline void step(float x, int32_t sign, float* out, float* xbuf, float* w, StepState& s) {
  const float r = static_cast<float>(sign * kAmplitude);
  *out = r;
  const float y = vexel_fir(r, xbuf, w, kTaps, &s.index);
  // The power follows the excitation, not the microphone: |r| is constant, so the estimate is a
  // deterministic decay from 100 to 0.01 that no input can disturb.
  s.pow_est = static_cast<float>(static_cast<double>(s.pow_est) * kSmoothing +
                                 (static_cast<double>(r) * kPowerWeight) * static_cast<double>(r));
  const float e = x - y;
  const float alpha =
      static_cast<float>((static_cast<double>(e) * kStepSize) / static_cast<double>(s.pow_est));
  vexel_lms(w, alpha, xbuf, kTaps, s.index);
}

}  // namespace tamrix

#endif
