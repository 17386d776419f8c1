// PortAudio's callback status flags (xruns and priming), counted per kind by the audio thread
// and read by the main thread: how many callbacks carried any flag, how many carried each
// kind, and the frame of the last of them.
#pragma once

#include <atomic>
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

class FlagCounter {
 public:
  // One callback's flags, `frame` its first frame. Audio thread, the only writer: a load and a
  // store each, no read-modify-write.
  void note(int64_t frame, unsigned long status) {
    if (status == 0) return;
    for (int k = 0; k < kFlagKinds; ++k) {
      if ((status >> k) & 1u) bump(per_kind_[k]);
    }
    bump(flagged_);
    last_flagged_.store(frame, std::memory_order_relaxed);
  }

  // Main thread.
  FlagCounts counts() const;

  // Only while no callback runs.
  void clear();

 private:
  static void bump(std::atomic<int64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  std::atomic<int64_t> flagged_{0};
  std::atomic<int64_t> last_flagged_{-1};
  std::atomic<int64_t> per_kind_[kFlagKinds] = {};
};

}  // namespace lmsview
