// The identification step: normalised LMS system identification, one audio frame at a time.
//
// Each frame sends one value of a white pseudo-noise excitation x (a random sign times 0.1) to
// the loudspeaker and reads one microphone sample d. The N-tap FIR model w, fed with the
// excitation, predicts y; the error e = d - y adapts the model by
//     w <- w + mu * e / P * [x(n), x(n-1), ..., x(n-N+1)]
// with mu = 6e-5 and P a smoothed estimate of the excitation power. At convergence w is the
// sampled impulse response of loudspeaker, room, microphone and the devices' own delay.
//
// Departures from the textbook NLMS, all deliberate:
// - P is not the energy of the window but a first-order smoothing of x squared with factor
//   0.9995 (2000 frames, 0.25 s), started at 100. The first seconds therefore take small
//   steps, and P settles at 0.01 (the excitation power) after about 4.6 s.
// - The scalar arithmetic is fixed to the bit, so the model's path is the same across builds
//   and back ends: the excitation, the microphone sample, P and alpha are each one expression
//   evaluated in double and rounded to float once, where it is stored (e * mu, for one, stays
//   in double until the division by P); e = d - y is a float subtraction. Tests and stored
//   result files rely on exactly this rounding.
// - The very first callback of a stream only clears the model; the excitation starts on the
//   second.
#pragma once

#include <cmath>
#include <cstdint>

#include "display_share.h"
#include "frame_log.h"

namespace lmsview {

constexpr double kSampleScale = 32768.0;         // int16 full scale
constexpr double kPowerSmoothing = 0.9995;
constexpr double kPowerWeight = 1 - kPowerSmoothing;  // not the double nearest 0.0005
constexpr double kStepSize = 6e-5;                // mu
constexpr float kInitialPower = 100.0f;
constexpr uint32_t kExcitationSeed = 0x5A0FA5F0u;

// Microphone sample to float: exact, -32768 gives -1.0.
inline float input_to_float(int16_t s) { return static_cast<float>(s / kSampleScale); }

// Excitation to loudspeaker sample: floor, so +0.1 gives 3276 and -0.1 gives -3277.
inline int16_t float_to_output(float x) {
  return static_cast<int16_t>(std::floor(static_cast<double>(x) * kSampleScale));
}

inline float excitation_from_sign(int64_t sign) {
  return static_cast<float>(static_cast<double>(sign) * kExcitationAmplitude);
}

// P <- 0.9995 P + C x^2, with the square formed first.
inline float next_power(float pow_est, float x) {
  const double xd = x;
  return static_cast<float>(static_cast<double>(pow_est) * kPowerSmoothing +
                            (xd * xd) * kPowerWeight);
}

// alpha = mu e / P
inline float step_factor(float e, float pow_est) {
  return static_cast<float>((static_cast<double>(e) * kStepSize) / static_cast<double>(pow_est));
}

// The step with the whole model in the program. Kernels supplies the model's storage and the
// two filter kernels:
//   float* delay_line();  float* coefficients();     (2N and N floats)
//   float fir(float x, int64_t* index);  void lms(float alpha, int64_t index);
template <class Kernels>
class IdentificationStep {
 public:
  explicit IdentificationStep(Kernels k = Kernels{}) : kernels(k) {}

  // 32-bit xorshift (10 left, 3 right, 1 left); +1 or -1 from the lowest bit of the new state.
  // A nonzero seed restarts the sequence.
  int64_t pn_xorshift32(int32_t seed) {
    if (seed != 0) pn_state = static_cast<uint32_t>(seed);
    uint32_t s = pn_state;
    s ^= s << 10;
    s ^= s >> 3;
    s ^= s << 1;
    pn_state = s;
    return (s & 1u) ? 1 : -1;
  }

  // One frame: one microphone sample in, one loudspeaker sample out; `status` is PortAudio's
  // flags for the frame, counted in the frame log with the two samples.
  // Called from the audio callback. Returns false for the reset frame, which makes no step.
  bool process(const int16_t* input, int16_t* output, unsigned long status = 0) {
    if (first_call == 1) {
      first_call = 0;
      float* xbuf = kernels.delay_line();
      float* w = kernels.coefficients();
      for (int64_t i = 0; i < N; ++i) {
        xbuf[i] = 0.0f;
        xbuf[i + N] = 0.0f;
        w[i] = 0.0f;
      }
      *output = 0;  // the reset frame plays silence rather than a stale buffer
      frame_log.record(*input, *output, status);
      return false;
    }
    const float x = excitation_from_sign(pn_xorshift32(0));
    *output = float_to_output(x);
    const float d = input_to_float(*input);
    const float y = kernels.fir(x, &index);
    const float e = d - y;
    pow_est = next_power(pow_est, x);
    const float alpha = step_factor(e, pow_est);
    kernels.lms(alpha, index);
    refresh_display(kernels.coefficients());
    frame_log.record(*input, *output, status);
    ++cb_count;
    return true;
  }

  Kernels kernels;
  int64_t first_call = 1;             // 1 until the first frame has cleared the model
  uint32_t pn_state = kExcitationSeed;
  int64_t index = 0;                  // write index of the delay line
  float pow_est = kInitialPower;      // smoothed excitation power, the NLMS normaliser
};

}  // namespace lmsview
