// Draining the capture ring: see drain.h.
#include "drain.h"

#include <algorithm>

namespace lmsview::measure {

namespace {

// Adapts a PeriodicIdentification to DrainTarget by forwarding each call unchanged; it holds a
// reference, so the identification must outlive it.
struct Direct : DrainTarget {
  explicit Direct(PeriodicIdentification& target) : id(target) {}
  int64_t frames() const override { return id.frames(); }
  void push(const float* d, int64_t count) override { id.push(d, count); }
  void skip(int64_t count) override { id.skip(count); }
  PeriodicIdentification& id;
};

}  // namespace

int64_t drain_ring(CaptureRing& ring, PeriodicIdentification& id, InputLevel& level,
                   std::vector<float>& block, int64_t pause, int64_t end) {
  Direct direct(id);
  return drain_ring(ring, direct, level, block, pause, end);
}

int64_t drain_ring(CaptureRing& ring, DrainTarget& id, InputLevel& level,
                   std::vector<float>& block, int64_t pause, int64_t end) {
  int64_t moved = 0;
  for (;;) {
    int64_t want = static_cast<int64_t>(block.size());
    // Caps the read so frames() stops at pause; e.g. block 1024, pause 5000, frames 4500 gives
    // want 500, and at 5000 the loop breaks.
    if (pause >= 0) want = std::min(want, pause - id.frames());
    if (end >= 0) want = std::min(want, end - id.frames());
    if (want <= 0) break;
    int64_t lost = 0;
    const int64_t got = ring.read(block.data(), want, lost);
    // The lost frames come before the ones read; past the end nothing counts.
    if (lost > 0) {
      // Only end clips the skip, so lost frames may carry frames() past pause.
      const int64_t skip = end >= 0 ? std::min(lost, end - id.frames()) : lost;
      id.skip(skip);
      moved += skip;
    }
    if (got > 0) {
      // frames() already includes this pass's skip, so use is what remains before end.
      const int64_t use = end >= 0 ? std::min(got, end - id.frames()) : got;
      if (use > 0) {
        level.add(block.data(), use);
        id.push(block.data(), use);
        moved += use;
      }
    }
    // An empty ring ends the drain.
    if (got == 0 && lost == 0) break;
  }
  return moved;
}

}  // namespace lmsview::measure
