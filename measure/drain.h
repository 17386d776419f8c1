// Moving the microphone from the callback's ring into the identification (main thread). Frames
// the ring lost (the reader fell more than the ring behind) are skipped, not dropped: the
// identification keeps its alignment with the excitation only if it knows how many there were.
#pragma once

#include <cstdint>
#include <vector>

#include "capture.h"
#include "identification.h"
#include "input_level.h"

namespace lmsview::measure {

// Where the drained frames go: the identification, or the clock tracker in front of it.
class DrainTarget {
 public:
  virtual ~DrainTarget() = default;
  virtual int64_t frames() const = 0;  // frames taken so far, heard or lost
  virtual void push(const float* d, int64_t count) = 0;
  virtual void skip(int64_t count) = 0;
};
int64_t drain_ring(CaptureRing& ring, DrainTarget& target, InputLevel& level,
                   std::vector<float>& block, int64_t pause, int64_t end);

// Drains the ring into `id` (and the level meter) until it is empty, or `id` has reached frame
// `pause` (it stops reading there, but lost frames are skipped in full, past it), or frame
// `end` (nothing past it counts: the run's last frame). < 0: none. `block` is the scratch
// buffer, its size the most read at once. Returns the frames moved, heard or lost. Main thread.
int64_t drain_ring(CaptureRing& ring, PeriodicIdentification& id, InputLevel& level,
                   std::vector<float>& block, int64_t pause, int64_t end);

}  // namespace lmsview::measure
