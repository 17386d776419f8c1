// The audio watchdog driven by a clock of its own: the readings a main thread takes five times a
// second, and what the watchdog concludes from them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "audio_watchdog.h"

namespace {

using lmsview::AudioWatchdog;
using std::chrono::milliseconds;

struct Reading {
  int64_t ms;       // time of the reading since the stream started
  int64_t frames;   // frames the callbacks had taken
  bool stalled;     // then expected
  int64_t stalled_at;
  int64_t resumes;
  int64_t resumed_at;
  double gap;       // expected last gap, seconds
};

struct WatchdogCase {
  const char* name;
  std::vector<Reading> readings;
};

// A table of readings: for each case, what the watchdog concludes after each reading.
TEST(AudioWatchdog, Table) {
  const std::vector<WatchdogCase> cases = {
      WatchdogCase{"steady", {{0, 0, false, -1, 0, -1, 0},
                              {200, 1600, false, -1, 0, -1, 0},
                              {1400, 11200, false, -1, 0, -1, 0},
                              {2600, 20800, false, -1, 0, -1, 0}}},
      // Stopped at 12.3 s of audio: said after a second without progress, not before.
      WatchdogCase{"stops", {{0, 96800, false, -1, 0, -1, 0},
                             {200, 98400, false, -1, 0, -1, 0},
                             {1199, 98400, false, -1, 0, -1, 0},
                             {1200, 98400, true, 98400, 0, -1, 0},
                             {30000, 98400, true, 98400, 0, -1, 0}}},
      // Resumed after 4.5 s: the gap from the last progress seen to the first seen again.
      WatchdogCase{"resumes", {{0, 96800, false, -1, 0, -1, 0},
                               {200, 98400, false, -1, 0, -1, 0},
                               {1400, 98400, true, 98400, 0, -1, 0},
                               {4700, 98401, false, -1, 1, 98400, 4.5},
                               {4900, 100000, false, -1, 1, 98400, 4.5},
                               {6000, 100000, true, 100000, 1, 98400, 4.5},
                               {6100, 100800, false, -1, 2, 100000, 1.2}}},
      // A slow start is not a stop: the first callback is given 3 s (PulseAudio's stream
      // starts up to 1.8 s late); a stream that never starts is one.
      WatchdogCase{"slow_start", {{0, 0, false, -1, 0, -1, 0},
                                  {2999, 0, false, -1, 0, -1, 0},
                                  {3100, 8, false, -1, 0, -1, 0}}},
      WatchdogCase{"never_starts", {{0, 0, false, -1, 0, -1, 0},
                                    {2999, 0, false, -1, 0, -1, 0},
                                    {3000, 0, true, 0, 0, -1, 0}}},
  };
  for (const WatchdogCase& c : cases) {
    AudioWatchdog dog;
    const AudioWatchdog::Clock::time_point start{};
    for (const Reading& r : c.readings) {
      dog.update(r.frames, start + milliseconds(r.ms));
      const lmsview::AudioFlow& f = dog.flow();
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(r.ms) + " ms");
      EXPECT_EQ(f.stalled, r.stalled);
      EXPECT_EQ(f.stalled_at, r.stalled_at);
      EXPECT_EQ(f.resumes, r.resumes);
      EXPECT_EQ(f.resumed_at, r.resumed_at);
      EXPECT_DOUBLE_EQ(f.last_gap_seconds, r.gap);
    }
  }
}

}  // namespace
