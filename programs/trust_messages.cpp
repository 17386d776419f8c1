// Messages about slips of the audio path and flagged callbacks.
#include "trust_messages.h"

#include <cstdio>

namespace lmsview {

namespace {

// Frames per second of the stream; at() divides frame counts by it, so frame 98400 reads "12.3 s".
constexpr double kRate = 8000.0;

// Seconds of audio since the stream started, to a tenth.
std::string at(int64_t frame) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(frame) / kRate);
  return text;
}

std::string peaks(const PathWatch& watch) {
  // A negative peak on either side means the model has not settled since the change, so no peak
  // text is given and callers leave the ": peak" part off.
  if (watch.peak_before() < 0 || watch.peak_after() < 0) return {};
  return "peak " + std::to_string(watch.peak_before()) + " -> " +
         std::to_string(watch.peak_after());
}

// One change reads "once"; three read "3 times".
std::string times(int64_t count) {
  return count == 1 ? "once" : std::to_string(count) + " times";
}

}  // namespace

std::string path_change_line(const PathWatch& watch) {
  // An empty line is dropped from the window's message lines, so a path that never changed shows
  // nothing.
  if (watch.changes() == 0) return {};
  std::string line = watch.changes() == 1
                         ? "path changed at " + at(watch.last_change_frame())
                         : "path changed " + times(watch.changes()) + ", last at " +
                               at(watch.last_change_frame());
  const std::string p = peaks(watch);
  return p.empty() ? line : line + ": " + p;
}

std::string flags_line(const FlagCounts& flags) {
  // Only flagged callbacks count here, not flagged frames within one callback.
  if (flags.callbacks == 0) return {};
  return "audio flags: " + std::to_string(flags.callbacks) +
         (flags.callbacks == 1 ? " callback, at " : " callbacks, last at ") +
         at(flags.last_frame);
}

std::vector<std::string> trust_summary(const PathWatch& watch, const FlagCounts& flags,
                                       int64_t frames) {
  std::vector<std::string> lines;
  const std::string of = " of " + at(frames) + " of audio";
  if (watch.changes() > 0) {
    const int64_t last = watch.last_change_frame();
    std::string line = "the audio path changed " + times(watch.changes()) +
                       " during the measurement, " + (watch.changes() == 1 ? "at " : "the last at ") +
                       at(last) + of;
    const std::string p = peaks(watch);
    // Without both peaks, the summary says the model had not settled again instead of naming taps.
    line += p.empty() ? " (the model had not settled again)" : " (" + p + ")";
    // The audio after the last change: with 100000 frames and the change at frame 60000 this reads
    // "5.0 s".
    line += "; the result rests on the " + at(frames - last) + " after it";
    lines.push_back(line);
  }
  if (flags.callbacks > 0) {
    std::string kinds;
    // Only the flag kinds seen are listed, comma-separated, each with its count.
    for (int k = 0; k < kFlagKinds; ++k) {
      if (flags.per_kind[k] == 0) continue;
      kinds += (kinds.empty() ? "" : ", ") + std::string(flag_name(k)) + " " +
               std::to_string(flags.per_kind[k]);
    }
    lines.push_back(std::to_string(flags.callbacks) +
                    (flags.callbacks == 1 ? " callback was" : " callbacks were") +
                    " flagged by the audio device (" + kinds + "), the last at " +
                    at(flags.last_frame) + of);
  }
  return lines;
}

}  // namespace lmsview
