// Names and readings of the callbacks' flag counts.
#include "flag_counts.h"

namespace lmsview {

const char* flag_name(int kind) {
  // Entries are in FlagKind order, so bit k of a status is named by kNames[k]; any other kind
  // gives "?".
  static constexpr const char* kNames[kFlagKinds] = {"input underflow", "input overflow",
                                                     "output underflow", "output overflow",
                                                     "priming output"};
  return kind >= 0 && kind < kFlagKinds ? kNames[kind] : "?";
}

FlagCounts FlagCounter::counts() const {
  FlagCounts c;
  // Each count is loaded on its own, so while note() runs the totals, last frame and per-kind
  // counts may come from different callbacks.
  c.callbacks = flagged_.load(std::memory_order_relaxed);
  c.last_frame = last_flagged_.load(std::memory_order_relaxed);
  for (int k = 0; k < kFlagKinds; ++k) c.per_kind[k] = per_kind_[k].load(std::memory_order_relaxed);
  return c;
}

void FlagCounter::clear() {
  for (auto& k : per_kind_) k.store(0, std::memory_order_relaxed);
  flagged_.store(0, std::memory_order_relaxed);
  // Setting -1 brings back "no flagged callback", as FlagCounts' default has it.
  last_flagged_.store(-1, std::memory_order_relaxed);
}

}  // namespace lmsview
