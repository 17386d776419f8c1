// One normalised-LMS identification step on the programs' N-tap model, shared by the per-sample
// routine libraries. Internal to them: it is compiled into each library with hidden visibility and
// never installed; the libraries differ only in who owns the delay line and the coefficients.
//
// Per sample: take a random sign from the 64-bit xorshift generator and send it as the excitation
// r = +-0.1; push r into the doubled delay line and take the model output y (vexel_fir); update the
// power estimate; adapt the coefficients by alpha = mu * (x - y) / power (vexel_lms). The scalar
// arithmetic and its constants are common/nlms_arithmetic.h, shared with the programs' own step;
// what differs from that step on purpose (generator and seed, the order of the power estimate's
// products, the reset) is listed in programs/step/identification_step.h.
#ifndef TAMRIX_NLMS_STEP_H
#define TAMRIX_NLMS_STEP_H

#include <algorithm>
#include <cstdint>

#include "nlms_arithmetic.h"
#include "vexel.h"

namespace tamrix {

inline constexpr int64_t kTaps = lmsview::N;

// The part of the state the library keeps for itself. The power estimate starts high so that the
// first steps adapt gently (its decay: common/nlms_arithmetic.h).
struct StepState {
  int64_t index;       // write position in the delay line, counting down
  float pow_est;       // smoothed excitation power
  uint64_t generator;  // xorshift state
};

inline constexpr StepState kLoadState{0, lmsview::nlms::kInitialPower, 0x60356F936267EE53u};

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
  const float r = lmsview::nlms::excitation_from_sign(sign);
  *out = r;
  const float y = vexel_fir(r, xbuf, w, kTaps, &s.index);
  // The power follows the excitation, not the microphone: |r| is constant, so the estimate is a
  // deterministic decay that no input can disturb.
  s.pow_est = lmsview::nlms::next_power_weight_first(s.pow_est, r);
  const float e = x - y;
  const float alpha = lmsview::nlms::step_factor(e, s.pow_est);
  vexel_lms(w, alpha, xbuf, kTaps, s.index);
}

}  // namespace tamrix

#endif
