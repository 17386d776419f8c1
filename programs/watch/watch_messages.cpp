// Messages about stops of the audio, slips of the audio path, flagged callbacks and a model
// that never settled.
#include "watch_messages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "clock_ppm.h"
#include "model.h"

namespace lmsview {

namespace {

// Seconds of audio since the stream started, to a tenth.
std::string at(int64_t frame) {
  // Divides the frame count by the rate and keeps one decimal, so at 8000 Hz frame 98400 reads
  // "12.3 s".
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(frame) / kSampleRateHz);
  return text;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// Empty unless both peaks are known; peak_after stays -1 while the model is settling again, so the
// pair shows only once it has settled after the change.
std::string peaks(const PathVerdict& path) {
  if (path.peak_before < 0 || path.peak_after < 0) return {};
  return "peak " + std::to_string(path.peak_before) + " -> " + std::to_string(path.peak_after);
}

// Callers pass only counts of at least one here, so "0 times" is never built.
std::string times(int64_t count) {
  return count == 1 ? "once" : std::to_string(count) + " times";
}

}  // namespace

std::string path_change_line(const PathVerdict& path) {
  if (path.changes == 0) return {};
  // A single change gives only its date; several give the count and the date of the last one.
  std::string line = path.changes == 1
                         ? "path changed at " + at(path.last_change_frame)
                         : "path changed " + times(path.changes) + ", last at " +
                               at(path.last_change_frame);
  const std::string p = peaks(path);
  return p.empty() ? line : line + ": " + p;
}

std::string flags_line(const FlagCounts& flags) {
  if (flags.callbacks == 0) return {};
  // One flagged callback reads "1 callback, at ..."; more read "N callbacks, last at ...", the
  // frame being that of the newest.
  return "audio flags: " + std::to_string(flags.callbacks) +
         (flags.callbacks == 1 ? " callback, at " : " callbacks, last at ") +
         at(flags.last_frame);
}

std::string audio_flow_line(const AudioFlow& flow) {
  // A stall takes precedence: while the callbacks are stopped, earlier resumes are not mentioned
  // until the audio comes back.
  if (flow.stalled) return "no audio since " + at(flow.stalled_at);
  if (flow.resumes == 0) return {};
  return "audio resumed at " + at(flow.resumed_at) + " after " + seconds(flow.last_gap_seconds) +
         " without callbacks" + (flow.resumes == 1 ? "" : ", " + times(flow.resumes));
}

namespace {
// 10 s judged, the model never settled, no clock difference to explain it, and the model
// predicting the microphone in under a tenth of them: no response to speak of. A model that
// predicts it often but never for a second on end (a microphone with a large DC offset knocks
// it off course now and then) is left alone: its plot shows the room, and the model may still
// settle.
bool never_settled(const PathVerdict& path) {
  // Multiplying instead of dividing keeps this in integers: at 8000 Hz the 80000 frames of 10 s
  // need fewer than 8000 predicted frames, that is fewer than ten predicted blocks of 800.
  return !path.has_settled && !path.drifting && !path.peak_moving &&
         path.judged_frames >= kSettleWaitSeconds * kSampleRate &&
         path.predicted_frames * 10 < path.judged_frames;
}
}  // namespace

std::string never_settled_line(const PathVerdict& path) {
  if (!never_settled(path)) return {};
  return "no stable response after " + std::to_string(kSettleWaitSeconds) +
         " s: the microphone may not\n"
         "hear the loudspeaker, the loop may be longer than " + at(N) + ",\n"
         "or the room is too noisy";
}

namespace {
// "20 ppm fast", "the loop grows 0.16 frames/s" of a drift said.
std::string clock_words(double ppm) {
  char text[64];
  // The sign goes into the word, not the number: -20 ppm reads "20 ppm slow".
  std::snprintf(text, sizeof text, "%.0f ppm %s", std::fabs(ppm), ppm > 0 ? "fast" : "slow");
  return text;
}
std::string loop_words(double ppm, const char* grows, const char* shrinks) {
  char text[64];
  // The loop slope in frames per frame times the rate gives frames a second: 20 ppm at 8000 Hz is
  // 0.16 frames/s, printed to two decimals.
  std::snprintf(text, sizeof text, "the loop %s %.2f frames/s", ppm > 0 ? grows : shrinks,
                std::fabs(loop_slope_of_ppm(ppm)) * kSampleRateHz);
  return text;
}
}  // namespace

std::string drift_line(const PathVerdict& path) {
  if (!path.drifting) return {};
  return "clock difference: the microphone runs " + clock_words(path.drift_ppm) +
         "\nof the loudspeaker; " + loop_words(path.drift_ppm, "grows", "shrinks");
}

std::vector<std::string> watch_summary(const PathVerdict& path, const FlagCounts& flags,
                                       const AudioFlow& flow, int64_t frames) {
  std::vector<std::string> lines;
  // The shared tail puts each event against the whole measurement, as in "at 12.3 s of 60.0 s of
  // audio".
  const std::string of = " of " + at(frames) + " of audio";
  if (flow.resumes > 0) {
    lines.push_back("the audio stopped and resumed " + times(flow.resumes) +
                    " during the measurement, " + (flow.resumes == 1 ? "at " : "the last at ") +
                    at(flow.resumed_at) + of + ", after " + seconds(flow.last_gap_seconds) +
                    " without callbacks");
  }
  if (flow.stalled) {
    lines.push_back("the audio stopped at " + at(flow.stalled_at) +
                    " of audio and had not resumed when the measurement ended; the result is "
                    "the model of then");
  }
  if (path.changes > 0) {
    const int64_t last = path.last_change_frame;
    std::string line = "the audio path changed " + times(path.changes) +
                       " during the measurement, " + (path.changes == 1 ? "at " : "the last at ") +
                       at(last) + of;
    const std::string p = peaks(path);
    line += p.empty() ? " (the model had not settled again)" : " (" + p + ")";
    // frames - last is the audio after the last change, on which the final model rests; e.g. 60.0
    // s measured with the last change at 40.2 s gives 19.8 s.
    line += "; the result rests on the " + at(frames - last) + " after it";
    lines.push_back(line);
  }
  if (flags.callbacks > 0) {
    std::string kinds;
    // Only kinds flagged at least once are named, joined by commas, so the parentheses never hold
    // a zero count.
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
  if (path.drifting) {
    lines.push_back("the microphone's clock ran " + clock_words(path.drift_ppm) +
                    " of the loudspeaker's (" + loop_words(path.drift_ppm, "grew", "shrank") +
                    "): the model followed a moving response and lags it, so its taps are "
                    "smeared; with one clock for both (one interface) they are not, and "
                    "lmsview_measure corrects the difference");
  }
  if (never_settled(path)) {
    lines.push_back("the model never settled (" + at(path.judged_frames) +
                    " of audio judged): the result may hold no response of the room, and a "
                    "change of the audio path could not be seen");
  }
  return lines;
}

std::vector<std::string> MessageEcho::news(const std::vector<std::string>& lines) {
  // said_ only grows: a slot that drops out of a shorter list keeps its last text, so if that same
  // text returns in the slot later it is not echoed again.
  said_.resize(std::max(said_.size(), lines.size()));
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // An empty line is not echoed but is still stored below, so a text that disappears and later
    // returns in its slot counts as news again.
    if (lines[i] != said_[i] && !lines[i].empty()) {
      std::string line = lines[i];
      // Window lines joined by '\n' become one stderr line with spaces between them.
      std::replace(line.begin(), line.end(), '\n', ' ');
      out.push_back(line);
    }
    said_[i] = lines[i];
  }
  return out;
}

}  // namespace lmsview
