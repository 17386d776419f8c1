// What lmsview_measure does about a stream whose callbacks stopped coming (a device whose clock
// stopped, a sound server that is stuck), as the shared watchdog (audio_watchdog.h) sees it: it
// says so once, with the audio time the callbacks stopped at; it says when the audio resumed;
// and a scripted run (--seconds) gives up after kGiveUpSeconds of wall time without audio, or
// kGiveUpPeriods periods of the model if those are longer: the measurement asked for cannot
// happen, and waiting for ever helps nobody. A run until Ctrl-C waits: its user is there.
//
// Main thread; the time is passed in, so that the tests can drive it.
#pragma once

#include <cstdint>
#include <string>

#include "audio_watchdog.h"

namespace lmsview::measure {

class StallWatch {
 public:
  using Clock = AudioWatchdog::Clock;
  static constexpr double kGiveUpSeconds = 5.0;
  static constexpr double kGiveUpPeriods = 5.0;

  StallWatch(int64_t rate, double period_seconds, bool scripted)
      : rate_(rate), period_s_(period_seconds), scripted_(scripted) {}

  struct Said {
    std::string line;      // to say now (empty: nothing)
    bool give_up = false;  // end the run: status 1
  };
  Said update(const AudioFlow& flow, Clock::time_point now);

  double give_up_after() const { return std::max(kGiveUpSeconds, kGiveUpPeriods * period_s_); }
  int64_t stalls() const { return stalls_; }

 private:
  int64_t rate_;
  double period_s_;
  bool scripted_;
  bool in_stall_ = false;
  int64_t stalls_ = 0;
  int64_t resumes_seen_ = 0;
  Clock::time_point since_{};  // when the callbacks stopped (the watchdog tells a second late)
  double at_seconds_ = 0.0;    // audio time they stopped at
};

}  // namespace lmsview::measure
