// A simulated loop for the identification tests: the stream's excitation (frame n plays the
// identification's played(n), its phase sets in turn; silence before frame 0) through a sparse
// impulse response, optionally a clipping stage (a hard clip, or tanh soft clip, at a level)
// and a foreign periodic signal (another player's period through its own delay), plus seeded
// white Gaussian noise, computed in double and handed over as float, as a microphone would be.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "identification.h"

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
  LoopSimulation(const PeriodicIdentification& id, Room room, double noise_rms, uint64_t seed)
      : id_(&id), room_(std::move(room)), noise_(0.0, noise_rms), rng_(seed),
        noisy_(noise_rms > 0.0) {}

  void set_room(Room room) { room_ = std::move(room); }
  enum class Clip { kNone, kHard, kSoft };
  // A stage after the room that clips at `level` (full-scale units): kHard flattens at it,
  // kSoft is level * tanh(y / level).
  void set_clip(Clip clip, double level) {
    clip_ = clip;
    clip_level_ = level;
  }
  // Another player: `period` samples of `x` repeated from frame `start`, times `gain`.
  void set_foreign(std::vector<float> x, int64_t start, double gain) {
    foreign_ = std::move(x);
    foreign_start_ = start;
    foreign_gain_ = gain;
  }
  int64_t frame() const { return n_; }

  // The next `count` microphone samples.
  void next(float* d, int64_t count) {
    for (int64_t i = 0; i < count; ++i, ++n_) {
      double y = 0.0;
      for (const Tap& t : room_) {
        const int64_t m = n_ - t.index;
        if (m >= 0) y += t.gain * static_cast<double>(id_->played(m));
      }
      if (!foreign_.empty() && n_ >= foreign_start_) {
        const int64_t f = (n_ - foreign_start_) % static_cast<int64_t>(foreign_.size());
        y += foreign_gain_ * static_cast<double>(foreign_[static_cast<size_t>(f)]);
      }
      if (clip_ == Clip::kHard) y = std::clamp(y, -clip_level_, clip_level_);
      if (clip_ == Clip::kSoft) y = clip_level_ * std::tanh(y / clip_level_);
      if (noisy_) y += noise_(rng_);
      d[i] = static_cast<float>(y);
    }
  }

 private:
  const PeriodicIdentification* id_;
  Room room_;
  Clip clip_ = Clip::kNone;
  double clip_level_ = 1.0;
  std::vector<float> foreign_;
  int64_t foreign_start_ = 0;
  double foreign_gain_ = 0.0;
  std::normal_distribution<double> noise_;
  std::mt19937_64 rng_;
  bool noisy_;
  int64_t n_ = 0;
};

}  // namespace lmsview::measure::testing
