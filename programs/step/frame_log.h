// What the audio callback hands to the main thread besides the display copy: the last few
// seconds of the loop's signals, and a count of the status flags PortAudio raised.
//
// The callback stores each frame's loudspeaker sign and microphone sample in a ring, so that
// the main thread can check, from the data, that the model still predicts the microphone (see
// path_watch.h). The ring's slots and the counters are atomics; on x86 their release stores
// and acquire loads are the plain moves that non-atomic data would take. The callback
// publishes frame n by storing the count n + 1 after the slot, and that count was stored
// before frame n + 1 overwrites anything. The reader copies a stretch and then re-reads the
// count: a slot it saw overwritten shows up as a count that reaches past it, and those frames
// are dropped from the copy. Nothing waits on either side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lmsview {

// PortAudio's callback status flags, in bit order.
enum FlagKind : int {
  kInputUnderflow,
  kInputOverflow,
  kOutputUnderflow,
  kOutputOverflow,
  kPrimingOutput,
  kFlagKinds
};

// "input overflow", ...; for messages.
const char* flag_name(int kind);

struct FlagCounts {
  int64_t callbacks = 0;           // callbacks that carried any flag
  int64_t last_frame = -1;         // frame index of the last of them, -1 for none
  int64_t per_kind[kFlagKinds] = {};
};

class FrameLog {
 public:
  // 4 s of audio: the main thread reads it five times a second, and a pass must see the
  // model's whole window (4000 frames) behind the frames it judges.
  static constexpr int64_t kCapacity = int64_t{1} << 15;

  // One frame: the microphone sample taken and the loudspeaker sample given, and the status
  // flags PortAudio passed with it. Called from the audio callback, for every frame.
  void record(int16_t mic, int16_t speaker, unsigned long status) {
    const int64_t n = frames_.load(std::memory_order_relaxed);  // the callback is the only writer
    const size_t slot = static_cast<size_t>(n & (kCapacity - 1));
    mic_[slot].store(mic, std::memory_order_release);
    sign_[slot].store(static_cast<int8_t>((speaker > 0) - (speaker < 0)),
                      std::memory_order_release);
    if (status != 0) note_flags(n, status);
    frames_.store(n + 1, std::memory_order_release);
  }

  // Frames recorded so far. Called from the main thread.
  int64_t frames() const { return frames_.load(std::memory_order_acquire); }

  // Copies frames [first, end) (end <= frames()) into sign[] and mic[], indexed from first.
  // Returns the first frame of the copy that is certainly intact: frames before it may have
  // been overwritten by the callback while they were copied. Called from the main thread.
  int64_t copy(int64_t first, int64_t end, int8_t* sign, int16_t* mic) const;

  // Called from the main thread.
  FlagCounts flags() const;

  // Forgets everything; for a new stream (before it starts) and for tests.
  void clear();

 private:
  void note_flags(int64_t frame, unsigned long status);

  std::atomic<int64_t> frames_{0};
  std::atomic<int8_t> sign_[kCapacity] = {};   // loudspeaker: +1, -1, or 0 for silence
  std::atomic<int16_t> mic_[kCapacity] = {};   // microphone sample
  std::atomic<int64_t> flagged_{0};
  std::atomic<int64_t> last_flagged_{-1};
  std::atomic<int64_t> per_kind_[kFlagKinds] = {};
};

// The log of the running program's stream.
extern FrameLog frame_log;

}  // namespace lmsview
