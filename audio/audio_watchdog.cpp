// The audio watchdog: the callbacks' frame count against the main thread's clock.
#include "audio_watchdog.h"

namespace lmsview {

void AudioWatchdog::update(int64_t frames, Clock::time_point now) {
  // The first reading only seeds frames_ and moved_, so the stall time counts from this call and
  // not from an empty time point.
  if (!started_) {
    started_ = true;
    frames_ = frames;
    moved_ = now;
  }
  if (frames != frames_) {
    if (flow_.stalled) {
      flow_.stalled = false;
      ++flow_.resumes;
      // The resume reports the frame count at the stop, not the new count.
      flow_.resumed_at = flow_.stalled_at;
      flow_.stalled_at = -1;
      flow_.last_gap_seconds = std::chrono::duration<double>(now - moved_).count();
    }
    frames_ = frames;
    moved_ = now;
    return;
  }
  // A count of zero means no callback has run yet, so it gets kFirstCallback (3 s); after that a
  // stall takes kStall (1 s).
  const Clock::duration allowed = frames == 0 ? kFirstCallback : kStall;
  if (!flow_.stalled && now - moved_ >= allowed) {
    flow_.stalled = true;
    flow_.stalled_at = frames;
  }
}

}  // namespace lmsview
