// Deterministic signals for benchmarking the identification step: the excitation the programs
// send (a 32-bit xorshift sign times 0.1) and the microphone signal a small, fixed room would
// return for it, quantised to 16 bits like a real capture.
//
// The model can represent that room exactly, so its coefficients converge to the room's taps and
// stay bounded however long a benchmark runs; the quantisation noise keeps the error from
// collapsing to zero and the other taps settle near 1e-6 (rms), far above the denormal range, so
// the timings are those of ordinary float arithmetic.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lmsview::bench {

struct Echo {
  size_t delay;  // samples
  double gain;
};

// Direct sound after the devices' delay, then three reflections, the last near 0.25 s.
inline constexpr std::array<Echo, 4> kRoom = {{{40, 0.5}, {173, -0.25}, {611, 0.125}, {1999, -0.06}}};

// One period of excitation x and microphone signal d. Feeding x[i], d[i] for i = 0, 1, ...
// and wrapping at the end is a stationary signal: d is computed from x circularly.
struct ExcitationRecord {
  static constexpr size_t kLength = size_t{1} << 14;  // a power of two, for cheap wrapping
  std::vector<float> x;
  std::vector<float> d;

  ExcitationRecord() : x(kLength), d(kLength) {
    uint32_t s = 0x5A0FA5F0u;
    for (float &v : x) {
      s ^= s << 10;
      s ^= s >> 3;
      s ^= s << 1;
      v = static_cast<float>((s & 1u) ? 0.1 : -0.1);
    }
    for (size_t i = 0; i < kLength; ++i) {
      double sum = 0.0;
      for (const Echo &e : kRoom) sum += e.gain * x[(i + kLength - e.delay) % kLength];
      d[i] = static_cast<float>(std::nearbyint(sum * 32768.0) / 32768.0);
    }
  }

  static const ExcitationRecord &get() {
    static const ExcitationRecord record;
    return record;
  }
};

}  // namespace lmsview::bench
