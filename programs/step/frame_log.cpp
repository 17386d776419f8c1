// The frame log between the audio callback and the main thread.
#include "frame_log.h"

#include <algorithm>

namespace lmsview {

FrameLog frame_log;

const char* flag_name(int kind) {
  static constexpr const char* kNames[kFlagKinds] = {"input underflow", "input overflow",
                                                     "output underflow", "output overflow",
                                                     "priming output"};
  return kind >= 0 && kind < kFlagKinds ? kNames[kind] : "?";
}

// Called from the audio callback: counters of one writer, so a load and a store each.
void FrameLog::note_flags(int64_t frame, unsigned long status) {
  for (int k = 0; k < kFlagKinds; ++k) {
    if ((status >> k) & 1u) {
      per_kind_[k].store(per_kind_[k].load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    }
  }
  flagged_.store(flagged_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  last_flagged_.store(frame, std::memory_order_relaxed);
}

int64_t FrameLog::copy(int64_t first, int64_t end, int8_t* sign, int16_t* mic) const {
  for (int64_t n = first; n < end; ++n) {
    const size_t slot = static_cast<size_t>(n & (kCapacity - 1));
    sign[n - first] = sign_[slot].load(std::memory_order_acquire);
    mic[n - first] = mic_[slot].load(std::memory_order_acquire);
  }
  // A slot read from frame m (overwriting frame m - kCapacity) comes after the count m was
  // stored, so this count is at least m; frame `now` may be half written over now - kCapacity.
  const int64_t now = frames_.load(std::memory_order_acquire);
  return std::max(first, now - kCapacity + 1);
}

FlagCounts FrameLog::flags() const {
  FlagCounts c;
  c.callbacks = flagged_.load(std::memory_order_relaxed);
  c.last_frame = last_flagged_.load(std::memory_order_relaxed);
  for (int k = 0; k < kFlagKinds; ++k) c.per_kind[k] = per_kind_[k].load(std::memory_order_relaxed);
  return c;
}

void FrameLog::clear() {
  for (auto& s : sign_) s.store(0, std::memory_order_relaxed);
  for (auto& m : mic_) m.store(0, std::memory_order_relaxed);
  for (auto& k : per_kind_) k.store(0, std::memory_order_relaxed);
  flagged_.store(0, std::memory_order_relaxed);
  last_flagged_.store(-1, std::memory_order_relaxed);
  frames_.store(0, std::memory_order_release);
}

}  // namespace lmsview
