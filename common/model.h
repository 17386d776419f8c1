// The measurement's fixed facts, one home for each: the model's size and rate of the four
// measurement programs, the excitation amplitude every variant plays, the alignment of the
// model's arrays, and the peak rule every reader of a model uses (the window's "peak pos",
// the path watch, the report).
//
// Code that serves other rates and lengths (the report, the full-band measurement) takes the
// rate and the tap count as parameters; the four programs pass these constants.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace lmsview {

constexpr int64_t N = 4000;                // taps of the programs' model
constexpr int64_t kSampleRate = 8000;      // Hz: N taps span 0.5 s
constexpr double kSampleRateHz = static_cast<double>(kSampleRate);

// The excitation is a random sign times this amplitude in every variant (the program's own
// step and both routine libraries). The path watch's thresholds are set for this level.
constexpr double kExcitationAmplitude = 0.1;

// The model's arrays and the display copy start on a cache line. The 16 kB copy from the
// coefficients to the display copy then runs at full speed wherever the linker puts the two:
// with source and destination 32 bytes apart within their cache lines (and the destination
// less than about 1.5 kB past the source modulo 4 kB) it took 20-60 % longer, which is up to a
// tenth of the whole callback.
constexpr size_t kModelAlignment = 64;

// The peak: the index of the largest magnitude, the lowest index among equals (only a strictly
// larger magnitude moves it); 0 for a model of zeros.
inline int64_t peak_index(const float* w, int64_t count) {
  float peak_val = 0.0f;
  int64_t peak_pos = 0;
  for (int64_t i = 0; i < count; ++i) {
    const float magnitude = std::fabs(w[i]);
    if (!(peak_val >= magnitude)) {
      peak_val = magnitude;
      peak_pos = i;
    }
  }
  return peak_pos;
}

}  // namespace lmsview
