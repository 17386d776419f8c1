// The distorting loudspeaker, oversampled: see room_speaker.h.
#include "room_speaker.h"

#include "kaiser_window.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vroom {

OversampledShaper::OversampledShaper(Loudspeaker speaker)
    : speaker_(speaker),
      phases_(static_cast<std::size_t>(kFactor) * kInputs, 0.0),
      h_(kTaps),
      x_(kRing, 0.0),
      w_(kRing, 0.0) {
  const double centre = static_cast<double>(kTaps - 1) / 2.0;
  double sum = 0.0;
  for (std::size_t j = 0; j < kTaps; ++j) {
    const double t = (static_cast<double>(j) - centre) / kFactor;  // in frames
    const double r = (static_cast<double>(j) - centre) / centre;
    const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    h_[j] = sinc * lmsview::kaiser_window(kBeta, r);  // normalised to DC gain 1 below
    sum += h_[j];
  }
  for (double& v : h_) v /= sum;  // DC gain exactly 1
  for (std::size_t p = 0; p < static_cast<std::size_t>(kFactor); ++p)
    for (std::size_t i = 0; p + i * kFactor < kTaps; ++i)
      phases_[p * kInputs + i] = kFactor * h_[p + i * kFactor];
}

double OversampledShaper::distortion(double x) const {
  const double s = x / 32768.0;
  const double c = speaker_.clip > 0.0 ? std::clamp(s, -speaker_.clip, speaker_.clip) : s;
  return 32768.0 * (c + speaker_.a2 * c * c + speaker_.a3 * c * c * c - s);
}

double OversampledShaper::push(double x) {
  constexpr std::size_t mask = kRing - 1;
  const std::size_t n = n_++;
  x_[n & mask] = x;
  // The high-rate samples m = n kFactor + p: u[m] = sum over i of kFactor h[p + i kFactor] x[n - i]
  // (x before the first input: silence, the ring's zeros).
  for (std::size_t p = 0; p < static_cast<std::size_t>(kFactor); ++p) {
    const double* phase = &phases_[p * kInputs];
    double u = 0.0;
    for (std::size_t i = 0; i < kInputs; ++i) u += phase[i] * x_[(n - i) & mask];
    w_[(n * kFactor + p) & mask] = distortion(u);
  }
  // r[n] = sum over j of h[j] w[n kFactor - j]; both filters' delays make kDelay frames.
  const std::size_t m = n * kFactor;
  double r = 0.0;
  for (std::size_t j = 0; j < kTaps; ++j) r += h_[j] * w_[(m - j) & mask];
  return x_[(n - kDelay) & mask] + r;
}

}  // namespace vroom
