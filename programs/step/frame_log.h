// What the audio callback hands to the main thread besides the display copy: the last few
// seconds of the loop's signals, and a count of the status flags PortAudio raised.
//
// The callback stores each frame's loudspeaker sign and microphone sample in a lossy ring
// (lossy_ring.h), so that the main thread can check, from the data, that the model still
// predicts the microphone (see path_watch.h), and counts the flags per kind (flag_counts.h).
// Nothing waits on either side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "flag_counts.h"
#include "lossy_ring.h"

namespace lmsview {

class FrameLog {
 public:
  // 4 s of audio: the main thread reads it five times a second, and a pass must see the
  // model's whole window (4000 frames) behind the frames it judges.
  static constexpr int64_t kCapacity = int64_t{1} << 15;

  FrameLog() : ring_(kCapacity) {}

  // One frame: the microphone sample taken and the loudspeaker sample given, and the status
  // flags PortAudio passed with it. Called from the audio callback, for every frame.
  void record(int16_t mic, int16_t speaker, unsigned long status) {
    flags_.note(ring_.written(), status);
    const Frame f{mic, static_cast<int8_t>((speaker > 0) - (speaker < 0))};
    ring_.write(1, [f](int64_t) { return f; });
  }

  // Frames recorded so far. Called from the main thread.
  int64_t frames() const { return ring_.written(); }

  // Copies frames [first, end) (end <= frames()) into sign[] and mic[], indexed from first.
  // Returns the first frame of the copy that is certainly intact: frames before it may have
  // been overwritten by the callback while they were copied. Called from the main thread.
  int64_t copy(int64_t first, int64_t end, int8_t* sign, int16_t* mic) const {
    return ring_.copy(first, end, [sign, mic](int64_t i, Frame f) {
      sign[i] = f.sign;
      mic[i] = f.mic;
    });
  }

  // Called from the main thread.
  FlagCounts flags() const { return flags_.counts(); }

  // Forgets everything; for a new stream (before it starts) and for tests.
  void clear() {
    flags_.clear();
    ring_.clear();
  }

 private:
  struct Frame {
    int16_t mic = 0;     // microphone sample
    int8_t sign = 0;     // loudspeaker: +1, -1, or 0 for silence
    int8_t unused = 0;   // keeps the frame four whole bytes: one plain move
  };

  LossyRing<Frame> ring_;
  FlagCounter flags_;
};

// The log of the running program's stream.
extern FrameLog frame_log;

}  // namespace lmsview
