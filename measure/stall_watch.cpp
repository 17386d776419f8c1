// Stalls of the stream: see stall_watch.h.
#include "stall_watch.h"

#include <algorithm>
#include <cstdio>

namespace lmsview::measure {

StallWatch::Said StallWatch::update(const AudioFlow& flow, Clock::time_point now) {
  Said said;
  char buf[200];
  if (flow.resumes > resumes_seen_) {
    resumes_seen_ = flow.resumes;
    // A resume is said only if this watch had reported the stall or the stream flows again; a
    // resume seen while a newer stall is on is skipped, and that stall is then reported below.
    if (in_stall_ || !flow.stalled) {
      std::snprintf(buf, sizeof buf, "audio resumed after %.1f s without (at %.1f s of audio)",
                    flow.last_gap_seconds, static_cast<double>(flow.resumed_at) / static_cast<double>(rate_));
      said.line = buf;
    }
    in_stall_ = false;
  }
  if (flow.stalled && !in_stall_) {
    in_stall_ = true;
    ++stalls_;
    // The watchdog flags a stall only after kStall without callbacks, so the stall's start is set
    // back by that much.
    since_ = now - AudioWatchdog::kStall;
    at_seconds_ = static_cast<double>(flow.stalled_at) / static_cast<double>(rate_);
    std::snprintf(buf, sizeof buf,
                  "no audio since %.1f s (the device's clock stopped, or the sound server is stuck)%s",
                  at_seconds_, scripted_ ? "" : "; waiting for it (Ctrl-C ends the run)");
    if (!said.line.empty()) said.line += '\n';
    said.line += buf;
  }
  if (in_stall_ && !flow.stalled) in_stall_ = false;
  if (in_stall_ && scripted_) {
    const double gap = std::chrono::duration<double>(now - since_).count();
    if (gap >= give_up_after()) {
      std::snprintf(buf, sizeof buf,
                    "no audio for %.0f s since %.1f s: the measurement asked for did not happen",
                    gap, at_seconds_);
      // The give-up line replaces any resume or stall line from earlier in this pass.
      said.line = buf;
      said.give_up = true;
    }
  }
  return said;
}

}  // namespace lmsview::measure
