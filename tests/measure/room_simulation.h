// A simulated loop for the identification tests: the stream's excitation (frame n plays
// x[n % L], silence before frame 0) through a sparse impulse response, plus seeded white
// Gaussian noise, computed in double and handed over as float, as a microphone would be.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace lmsview::measure::testing {

struct Tap {
  int64_t index;
  double gain;
};
using Room = std::vector<Tap>;

// The dense form of a room, `length` taps.
inline std::vector<double> dense(const Room& room, int64_t length) {
  std::vector<double> h(static_cast<size_t>(length), 0.0);
  for (const Tap& t : room) h[static_cast<size_t>(t.index)] += t.gain;
  return h;
}

inline double energy(const Room& room) {
  double e = 0.0;
  for (const Tap& t : room) e += t.gain * t.gain;
  return e;
}

class LoopSimulation {
 public:
  // noise_rms: standard deviation of the microphone's noise (full-scale units).
  LoopSimulation(const float* x, int64_t period, Room room, double noise_rms, uint64_t seed)
      : x_(x), L_(period), room_(std::move(room)), noise_(0.0, noise_rms), rng_(seed),
        noisy_(noise_rms > 0.0) {}

  void set_room(Room room) { room_ = std::move(room); }
  int64_t frame() const { return n_; }

  // The next `count` microphone samples.
  void next(float* d, int64_t count) {
    for (int64_t i = 0; i < count; ++i, ++n_) {
      double y = 0.0;
      for (const Tap& t : room_) {
        const int64_t m = n_ - t.index;
        if (m >= 0) y += t.gain * static_cast<double>(x_[m % L_]);
      }
      if (noisy_) y += noise_(rng_);
      d[i] = static_cast<float>(y);
    }
  }

 private:
  const float* x_;
  int64_t L_;
  Room room_;
  std::normal_distribution<double> noise_;
  std::mt19937_64 rng_;
  bool noisy_;
  int64_t n_ = 0;
};

}  // namespace lmsview::measure::testing
