// An independent model of the per-sample identification step, written from its definition: the
// 64-bit xorshift excitation, the power recursion and the step factor in double with float
// storage, and a twin of the model's arrays driven through vexel's kernels. Tests step a routine
// library and this twin side by side and compare every output sample and array bit for bit.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "vexel.h"

namespace nlms_ref {

constexpr int64_t kTaps = 4000;
constexpr uint64_t kSeed = 0x60356F936267EE53u;

// The generator as its recurrence reads: three xor-shifts on 64 bits, sign from bit 0.
struct Xorshift64 {
  uint64_t state = kSeed;
  int32_t next() {
    uint64_t u = state;
    u = u ^ (u << 3);
    u = u ^ (u >> 43);
    u = u ^ (u << 11);
    state = u;
    return (u & 1u) ? +1 : -1;
  }
};

// The scalar side of one step: excitation value, power estimate, step factor.
struct Scalars {
  float pow_est = 100.0f;

  static float excitation(int32_t sign) { return static_cast<float>(static_cast<double>(sign) * 0.1); }

  static double power_weight() {
    volatile double smoothing = 0.9995;  // evaluated at run time, not folded from a literal
    return 1.0 - smoothing;
  }

  void advance_power(float r) {
    const double rd = r;
    pow_est = static_cast<float>(double{pow_est} * 0.9995 + (rd * power_weight()) * rd);
  }

  float step_factor(float e) const { return static_cast<float>(double{e} * 6e-5 / double{pow_est}); }
};

// The whole step on arrays of the twin's own, cache-line aligned like the libraries' arrays so
// that the BLAS kernels see the same alignment on both sides.
struct Twin {
  alignas(64) std::array<float, 2 * kTaps> xbuf{};
  alignas(64) std::array<float, kTaps> w{};
  int64_t index = 0;
  Scalars scalars;
  Xorshift64 generator;

  float step(float x) {
    const float r = Scalars::excitation(generator.next());
    const float y = vexel_fir(r, xbuf.data(), w.data(), kTaps, &index);
    scalars.advance_power(r);
    const float e = x - y;
    vexel_lms(w.data(), scalars.step_factor(e), xbuf.data(), kTaps, index);
    return r;
  }

  void reset() {
    xbuf.fill(0.0f);
    w.fill(0.0f);
    index = 0;
  }
};

inline bool same_bits(const float* a, const float* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace nlms_ref
