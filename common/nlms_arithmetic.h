// The scalar arithmetic of the normalised-LMS identification step, the one home of its constants
// and of its rounding. Two steps use it: the programs' own (programs/step/identification_step.h,
// lmsview_blas and lmsview_ext) and the per-sample routine libraries' (tamrix/nlms_step.h); the
// benchmarks time the same arithmetic (bench/identification_step_kernels.h).
//
//     w <- w + alpha * [x(n), x(n-1), ..., x(n-N+1)],   alpha = mu * e / P,   e = d - y
//
// P is not the energy of the window but a first-order smoothing of the squared excitation,
//     P <- 0.9995 P + (1 - 0.9995) x^2,   started at 100,
// time constant 2000 frames (0.25 s at 8000 Hz). The first second therefore takes small steps
// (P is still 1.84 after 8000 frames); P reaches its float fixed point next to the excitation
// power 0.01 at frame 36743, 4.6 s in, and stays there. Because the excitation has constant
// magnitude, P is the same deterministic decay in every run: no microphone input disturbs it.
//
// The arithmetic is fixed to the bit, so a model's path is the same across builds and back
// ends and stored result files can be reproduced: each product or quotient is evaluated in
// double and rounded to float once, where it is stored (e * mu, for one, stays in double until
// the division by P). The build forbids fused multiply-adds (-ffp-contract=off) for the same
// reason.
#pragma once

#include <cstdint>

#include "model.h"

namespace lmsview::nlms {

constexpr double kStepSize = 6e-5;        // mu
constexpr double kPowerSmoothing = 0.9995;
// The smoother's input weight is 1 - 0.9995 as the double subtraction gives it
// (0.0004999999999999449), not the double nearest 0.0005: the recursion is defined on this value.
constexpr double kPowerWeight = 1.0 - kPowerSmoothing;
constexpr float kInitialPower = 100.0f;

// The excitation sample for a generator's sign (+1 or -1): +-0.1 rounded to float.
inline float excitation_from_sign(int64_t sign) {
  return static_cast<float>(static_cast<double>(sign) * kExcitationAmplitude);
}

// P <- 0.9995 P + C x^2 with the square formed first: the programs' own step.
inline float next_power(float pow_est, float x) {
  const double xd = x;
  return static_cast<float>(static_cast<double>(pow_est) * kPowerSmoothing +
                            (xd * xd) * kPowerWeight);
}

// P <- 0.9995 P + (x C) x, the weight applied before the second factor: the routine libraries'
// order of the products. Kept on purpose: the libraries' stored results rest on it, and the two
// orders can round to different doubles.
inline float next_power_weight_first(float pow_est, float x) {
  const double xd = x;
  return static_cast<float>(static_cast<double>(pow_est) * kPowerSmoothing +
                            (xd * kPowerWeight) * xd);
}

// alpha = mu e / P
inline float step_factor(float e, float pow_est) {
  return static_cast<float>((static_cast<double>(e) * kStepSize) / static_cast<double>(pow_est));
}

}  // namespace lmsview::nlms
