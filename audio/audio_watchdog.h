// Watches that the audio callbacks keep coming. A stream can stop without PortAudio saying so:
// when a sound server dies, PortAudio 19.6's ALSA back end may retry the device for ever, the
// stream stays "active", no callback runs, and the window would show a frozen plot that looks
// like a measurement. The count of frames the callbacks have taken (one per callback) is the
// only sign that cannot lie: when it has not moved for a second of wall time while the stream
// should run, the audio has stopped; when it moves again, it has resumed.
//
// The first callback of a stream is given longer: PulseAudio starts a stream 1.5 to 1.8 s
// after it was opened.
//
// Everything here runs on the main thread, once per display pass; the time is passed in, so
// that the tests can drive it.
#pragma once

#include <chrono>
#include <cstdint>

namespace lmsview {

// What the watchdog has seen: a plain value, for the messages (watch_messages.h).
struct AudioFlow {
  bool stalled = false;          // no callback for a while, now
  int64_t stalled_at = -1;       // while stalled: the frames taken when the callbacks stopped
  int64_t resumes = 0;           // stops that ended with the callbacks coming back
  int64_t resumed_at = -1;       // the frames taken when the last of those stopped
  double last_gap_seconds = 0;   // its wall time without callbacks
};

class AudioWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kStall = std::chrono::seconds(1);
  static constexpr Clock::duration kFirstCallback = std::chrono::seconds(3);

  // `frames`: frames the callbacks have taken so far; `now`: the time of the reading. Called
  // from the main thread while the stream should run (started, not stopped by the device).
  void update(int64_t frames, Clock::time_point now);

  const AudioFlow& flow() const { return flow_; }

 private:
  bool started_ = false;
  int64_t frames_ = 0;
  Clock::time_point moved_{};  // when frames_ was last seen to change (or the first reading)
  AudioFlow flow_;
};

}  // namespace lmsview
