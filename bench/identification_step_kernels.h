// The bare identification step at the programs' N taps, the yardstick every other benchmark of the
// audio thread is read against: push and filter, error, power estimate, step factor, update.
//
// Two implementations of the same step on the same doubled delay line:
//   VexelKernels  vexel_fir + vexel_lms, i.e. OpenBLAS sdot and saxpy, as the programs use them;
//   PlainLoops    the same two operations as plain for-loops, built with the project's flags.
// The arithmetic between the kernels is the programs' (e in float, power and step factor formed
// in double and stored as float), but nothing else the callback does: no excitation generator,
// no sample conversion, no display copy.
#pragma once

#include <cstdint>

#include "nlms_arithmetic.h"
#include "vexel.h"

namespace lmsview::bench {

constexpr int64_t kTaps = N;

struct Model {
  alignas(64) float xbuf[2 * kTaps];
  alignas(64) float w[kTaps];
  int64_t index;
  float pow_est;

  void reset() {
    for (float &v : xbuf) v = 0.0f;
    for (float &v : w) v = 0.0f;
    index = 0;
    pow_est = nlms::kInitialPower;
  }
};

struct VexelKernels {
  static constexpr bool kUsesBlas = true;
  static float fir(Model &m, float x) { return vexel_fir(x, m.xbuf, m.w, kTaps, &m.index); }
  static void lms(Model &m, float alpha) { vexel_lms(m.w, alpha, m.xbuf, kTaps, m.index); }
};

struct PlainLoops {
  static constexpr bool kUsesBlas = false;
  static float fir(Model &m, float x) {
    const int64_t i = m.index;
    m.xbuf[i] = x;
    m.xbuf[i + kTaps] = x;
    float y = 0.0f;
    for (int64_t k = 0; k < kTaps; ++k) y += m.xbuf[i + k] * m.w[k];
    m.index = (i + kTaps - 1) % kTaps;
    return y;
  }
  static void lms(Model &m, float alpha) {
    const int64_t s = (m.index + 1) % kTaps;
    for (int64_t k = 0; k < kTaps; ++k) m.w[k] += alpha * m.xbuf[s + k];
  }
};

// One identification step with the arithmetic of the programs' audio callback.
template <class Kernels>
inline float identification_step(Model &m, float x, float d) {
  const float y = Kernels::fir(m, x);
  const float e = d - y;
  m.pow_est = nlms::next_power(m.pow_est, x);
  const float alpha = nlms::step_factor(e, m.pow_est);
  Kernels::lms(m, alpha);
  return e;
}

// Holds OpenBLAS at a thread count for one benchmark run.
class BlasThreads {
 public:
  explicit BlasThreads(int64_t count) : saved_(vexel_get_num_threads()) {
    vexel_set_num_threads(static_cast<int32_t>(count));
  }
  ~BlasThreads() { vexel_set_num_threads(saved_); }
  BlasThreads(const BlasThreads &) = delete;
  BlasThreads &operator=(const BlasThreads &) = delete;

 private:
  int32_t saved_;
};

}  // namespace lmsview::bench
