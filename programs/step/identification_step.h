// The identification step: normalised LMS system identification, one audio frame at a time.
//
// Each frame sends one value of a white pseudo-noise excitation x (a random sign times 0.1) to
// the loudspeaker and reads one microphone sample d. The N-tap FIR model w, fed with the
// excitation, predicts y; the error e = d - y adapts the model by
//     w <- w + mu * e / P * [x(n), x(n-1), ..., x(n-N+1)]
// with mu = 6e-5 and P a smoothed estimate of the excitation power. At convergence w is the
// sampled impulse response of loudspeaker, room, microphone and the devices' own delay.
//
// The scalar arithmetic (constants, power estimate, step factor, rounding) is common/
// nlms_arithmetic.h, shared with the routine libraries' step (tamrix/nlms_step.h). What differs
// between the two steps, on purpose (each is what its stored results rest on):
// - generator: here a 32-bit xorshift (10, 3, 1) seeded 0x5A0FA5F0; the libraries draw from a
//   64-bit xorshift (3, 43, 11) seeded 0x60356F936267EE53;
// - the power estimate's product: here (x x) C, there (x C) x (nlms::next_power and
//   nlms::next_power_weight_first);
// - reset: here the very first callback of a stream only clears the model and plays silence, and
//   the excitation starts on the second; the libraries reset when the caller asks, and their
//   generator and power estimate run on through a reset;
// - the letters: here d is the microphone and x the excitation, as in the textbook; the
//   libraries' call names the microphone sample x and the excitation r.
#pragma once

#include <cmath>
#include <cstdint>

#include "frame_publishing.h"
#include "nlms_arithmetic.h"

namespace lmsview {

constexpr double kSampleScale = 32768.0;         // int16 full scale
constexpr uint32_t kExcitationSeed = 0x5A0FA5F0u;

// Microphone sample to float: exact, -32768 gives -1.0.
inline float input_to_float(int16_t s) { return static_cast<float>(s / kSampleScale); }

// Excitation to loudspeaker sample: floor, so +0.1 gives 3276 and -0.1 gives -3277.
inline int16_t float_to_output(float x) {
  return static_cast<int16_t>(std::floor(static_cast<double>(x) * kSampleScale));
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
    const float x = nlms::excitation_from_sign(pn_xorshift32(0));
    *output = float_to_output(x);
    const float d = input_to_float(*input);
    const float y = kernels.fir(x, &index);
    const float e = d - y;
    pow_est = nlms::next_power(pow_est, x);
    const float alpha = nlms::step_factor(e, pow_est);
    kernels.lms(alpha, index);
    publish_frame(kernels.coefficients(), *input, *output, status);
    return true;
  }

  Kernels kernels;
  int64_t first_call = 1;             // 1 until the first frame has cleared the model
  uint32_t pn_state = kExcitationSeed;
  int64_t index = 0;                  // write index of the delay line
  float pow_est = nlms::kInitialPower;      // smoothed excitation power, the NLMS normaliser
};

}  // namespace lmsview
