// What the user is told about the trustworthiness of a running measurement: the audio stopped,
// the audio path changed under it, PortAudio flagged callbacks (dropped or late data), or the
// path cannot be watched because the model never settled. Texts for the window's message
// lines while running, and for stderr at the end. A clean run gets none.
//
// The texts are made from plain values (the watch's verdict, the flag counts, the watchdog's
// flow and the frames measured), so that a table of values can check every one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_watchdog.h"
#include "frame_log.h"
#include "path_watch.h"

namespace lmsview {

// "path changed at 12.3 s", with ": peak 345 -> 409" once the model has settled again, or
// "path changed 3 times, last at 40.2 s: ..."; empty when the path never changed.
std::string path_change_line(const PathVerdict& path);

// "audio flags: 12 callbacks, last at 5.2 s"; empty when no callback was flagged.
std::string flags_line(const FlagCounts& flags);

// "no audio since 12.3 s" while the callbacks have stopped; "audio resumed at 12.3 s after
// 4.5 s without callbacks" once they came back (", 3 times" when they stopped more than once);
// empty when they never stopped.
std::string audio_flow_line(const AudioFlow& flow);

// Once the watch has judged 10 s of audio without ever arming, the model predicting the
// microphone in under a tenth of them, and no clock difference said or the peak seen moving
// like one (which is the reason then): why it cannot, on three lines for the window (joined by
// '\n'); empty otherwise. (A main thread that keeps up judges all
// the audio; on a device faster than real time the watch judges samples, and its 10 s take
// longer to gather.)
std::string never_settled_line(const PathVerdict& path);
constexpr int64_t kSettleWaitSeconds = 10;

// While the watch says a clock difference between loudspeaker and microphone (path_watch.h):
// "clock difference: the microphone runs 20 ppm fast\nof the loudspeaker; the loop grows
// 0.16 frames/s" (or "slow" and "shrinks"), two window lines; empty otherwise. The frames a
// second are those of the ppm said (common/clock_ppm.h), at the programs' rate.
std::string drift_line(const PathVerdict& path);

// The closing words on stderr (without the program's name), given the frames measured in all;
// empty for a clean run.
std::vector<std::string> watch_summary(const PathVerdict& path, const FlagCounts& flags,
                                       const AudioFlow& flow, int64_t frames);

// The message lines of the passes, each kept in its own slot: hands back those that are new
// since the last pass (changed and not empty), for stderr, so that a terminal keeps the history
// of what the window showed. A line of several window lines comes back as one.
class MessageEcho {
 public:
  std::vector<std::string> news(const std::vector<std::string>& lines);

 private:
  std::vector<std::string> said_;
};

}  // namespace lmsview
