// The texts the user is told, from plain values: the watch's verdict, the flag counts, the
// watchdog's flow and the frames measured. Every branch of every text, with times that a
// rounding or an integer division would get wrong (98400 frames are exactly 12.3 s, 63999 frames
// 7.999875 s).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "watch_messages.h"

namespace {

using lmsview::AudioFlow;
using lmsview::FlagCounts;
using lmsview::PathVerdict;

// Builds a PathVerdict by aggregate initialisation, so the arguments must follow the struct's
// member order; -1 marks a frame or peak that is unknown. The defaults give a settled model with
// 400000 frames judged, which the summaries print as 50.0 s at 8000 frames a second.
PathVerdict path(int64_t changes, int64_t last, int64_t before, int64_t after,
                 bool settled = true, int64_t judged = 400000, int64_t predicted = 0) {
  // Most of these members are int64_t, so a reordered PathVerdict would still compile and would
  // swap values without an error.
  return {changes, last, before, after, settled, judged, predicted};
}

// Only the two per-kind counters the texts name are set; every other kind keeps its default.
FlagCounts flags(int64_t callbacks, int64_t last, int64_t input_overflow,
                 int64_t output_underflow) {
  FlagCounts f;
  f.callbacks = callbacks;
  f.last_frame = last;
  f.per_kind[lmsview::kInputOverflow] = input_overflow;
  f.per_kind[lmsview::kOutputUnderflow] = output_underflow;
  return f;
}

// Only the stall fields are set, so the resume count stays at its default and no resume is said.
AudioFlow stalled(int64_t at) {
  AudioFlow f;
  f.stalled = true;
  f.stalled_at = at;
  return f;
}

// The gap is printed with one decimal: the tests expect 4.5 to stay 4.5, 1.25 to print as 1.2 and
// 0.96 as 1.0.
AudioFlow resumed(int64_t times, int64_t at, double gap) {
  AudioFlow f;
  f.resumes = times;
  f.resumed_at = at;
  f.last_gap_seconds = gap;
  return f;
}

// One row of the table: a verdict and the exact line expected for it, where "" means no line.
struct PathLineCase {
  PathVerdict path;
  std::string line;
};

// Times are frames over 8000, rounded to one decimal. 98400 gives 12.3 s and 321600 gives 40.2 s.
// 63999 is 7.999875 s, which must print as 8.0, not the 7.9 that truncation would give.
TEST(WatchMessages, PathChangeLine) {
  const std::vector<PathLineCase> table = {
      {path(0, -1, -1, -1), ""},
      {path(1, 98400, -1, -1), "path changed at 12.3 s"},
      // Only one peak known: the model has not settled, or it first settled during the change.
      {path(1, 98400, 276, -1), "path changed at 12.3 s"},
      {path(1, 98400, -1, 301), "path changed at 12.3 s"},
      {path(1, 98400, 276, 301), "path changed at 12.3 s: peak 276 -> 301"},
      {path(1, 63999, 276, 301), "path changed at 8.0 s: peak 276 -> 301"},
      {path(2, 321600, 345, -1), "path changed 2 times, last at 40.2 s"},
      {path(3, 321600, 345, 409), "path changed 3 times, last at 40.2 s: peak 345 -> 409"},
  };
  // The failure message names the change count and the last frame, so a failing row can be told
  // apart from the others.
  for (const PathLineCase& c : table)
    EXPECT_EQ(lmsview::path_change_line(c.path), c.line)
        << c.path.changes << " changes, last at " << c.path.last_change_frame;
}

TEST(WatchMessages, FlagsLine) {
  // A default FlagCounts has no callbacks, so no line is produced.
  EXPECT_EQ(lmsview::flags_line(FlagCounts{}), "");
  // One callback is said in the singular with "at"; two or more take "callbacks, last at".
  EXPECT_EQ(lmsview::flags_line(flags(1, 64000, 1, 0)), "audio flags: 1 callback, at 8.0 s");
  EXPECT_EQ(lmsview::flags_line(flags(64, 63999, 64, 64)),
            "audio flags: 64 callbacks, last at 8.0 s");
  EXPECT_EQ(lmsview::flags_line(flags(2, 98400, 2, 0)), "audio flags: 2 callbacks, last at 12.3 s");
}

// A default flow has neither a stall nor a resume, so it yields no line.
TEST(WatchMessages, AudioFlowLine) {
  EXPECT_EQ(lmsview::audio_flow_line(AudioFlow{}), "");
  EXPECT_EQ(lmsview::audio_flow_line(stalled(98400)), "no audio since 12.3 s");
  // Frame 0 is a real stall time, printed as 0.0 s, not a marker for "none".
  EXPECT_EQ(lmsview::audio_flow_line(stalled(0)), "no audio since 0.0 s");
  EXPECT_EQ(lmsview::audio_flow_line(resumed(1, 98400, 4.5)),
            "audio resumed at 12.3 s after 4.5 s without callbacks");
  // The count is added at the end only when there is more than one resume.
  EXPECT_EQ(lmsview::audio_flow_line(resumed(3, 63999, 1.25)),
            "audio resumed at 8.0 s after 1.2 s without callbacks, 3 times");
  // Stopped again after it had resumed: the stop is what matters now.
  AudioFlow again = resumed(1, 98400, 4.5);
  // The stall fields are set on a flow that has already resumed, and the stall is the only thing
  // said.
  again.stalled = true;
  again.stalled_at = 120000;
  EXPECT_EQ(lmsview::audio_flow_line(again), "no audio since 15.0 s");
}

// The threshold is 80000 frames judged, which is 10 s: 79200 (9.9 s) says nothing.
TEST(WatchMessages, ConvergenceLineAfterTenSecondsJudgedWithoutAResponse) {
  const std::string said =
      "no stable response after 10 s: the microphone may not\n"
      "hear the loudspeaker, the loop may be longer than 0.5 s,\n"
      "or the room is too noisy";
  // A model that has not settled and has judged under 10 s is still allowed time.
  EXPECT_EQ(lmsview::never_settled_line(path(0, -1, -1, -1, false, 79200)), "");
  EXPECT_EQ(lmsview::never_settled_line(path(0, -1, -1, -1, false, 80000)), said);
  EXPECT_EQ(lmsview::never_settled_line(path(0, -1, -1, -1, false, 400000)), said);
  // A settled model never gets this line, however long it has run.
  EXPECT_EQ(lmsview::never_settled_line(path(0, -1, -1, -1, true, 400000)), "");
  // The model predicted the microphone in a tenth of the blocks judged, or more: not said.
  EXPECT_EQ(lmsview::never_settled_line(path(0, -1, -1, -1, false, 80000, 7200)), said);
  EXPECT_EQ(lmsview::never_settled_line(path(0, -1, -1, -1, false, 80000, 8000)), "");
  EXPECT_EQ(lmsview::never_settled_line(path(0, -1, -1, -1, false, 400000, 200000)), "");
  // Each of the window's lines fits the 501-pixel window in 8-pixel characters.
  size_t begin = 0;
  // Walks the text line by line. The last line has no trailing newline, so find returns npos and
  // the end is taken as the string's size.
  for (size_t end = said.find('\n'); begin < said.size(); end = said.find('\n', begin)) {
    if (end == std::string::npos) end = said.size();
    // 4 pixels are kept as a margin: 497 / 8 allows at most 62 characters per line.
    EXPECT_LE((end - begin) * 8, 501u - 4u) << said.substr(begin, end - begin);
    begin = end + 1;
  }
}

// With moving_only, drifting is cleared and the figure is zeroed, so only the moving peak is seen.
PathVerdict drifting(double ppm, bool settled = false, bool moving_only = false) {
  PathVerdict v = path(0, -1, -1, -1, settled, 400000);
  v.drifting = !moving_only;
  v.drift_ppm = moving_only ? 0.0 : ppm;
  v.peak_moving = moving_only;
  return v;
}

// A clock difference said: the figure, its direction, and the loop's frames a second of the
// figure, 8000 x ppm 1e-6 / (1 - ppm 1e-6) (20 ppm: 0.160003; 1000: 8.008; -1000: 7.992).
TEST(WatchMessages, DriftLine) {
  // Per the formula above, the printed rate rounds to two decimals. The sign of ppm picks
  // "fast"/"grows" or "slow"/"shrinks", and the printed figure is its magnitude.
  const struct {
    double ppm;
    const char* said;
  } table[] = {
      {20, "clock difference: the microphone runs 20 ppm fast\n"
           "of the loudspeaker; the loop grows 0.16 frames/s"},
      {-20, "clock difference: the microphone runs 20 ppm slow\n"
            "of the loudspeaker; the loop shrinks 0.16 frames/s"},
      {1000, "clock difference: the microphone runs 1000 ppm fast\n"
             "of the loudspeaker; the loop grows 8.01 frames/s"},
      {-1000, "clock difference: the microphone runs 1000 ppm slow\n"
              "of the loudspeaker; the loop shrinks 7.99 frames/s"},
  };
  for (const auto& c : table) {
    // drifting() defaults to not settled, so this line is also tested on a model that never
    // settled.
    const std::string line = lmsview::drift_line(drifting(c.ppm));
    EXPECT_EQ(line, c.said) << c.ppm;
    // Each window line fits the 501-pixel window in 8-pixel characters.
    for (size_t begin = 0, end = 0; begin < line.size(); begin = end + 1) {
      // min() turns npos on the last line into the string's size, so one expression serves both
      // cases.
      end = std::min(line.find('\n', begin), line.size());
      EXPECT_LE((end - begin) * 8, 501u - 4u) << line.substr(begin, end - begin);
    }
  }
  // With no drift and no moving peak, there is no drift line.
  EXPECT_EQ(lmsview::drift_line(path(0, -1, -1, -1, false, 400000)), "");
  // A peak that is only moving, with no figure, is not said as a clock difference.
  EXPECT_EQ(lmsview::drift_line(drifting(20, false, true)), "") << "moving, figure unknown";
}

// A model that does not settle because it follows a drifting loop is not said to have found
// no response, neither while the figure is known nor while the peak is only seen moving.
TEST(WatchMessages, ADriftExplainsAModelThatNeverSettled) {
  // The drifting verdicts are not settled and report no predictions, yet the never-settled line
  // stays silent, because the drift explains it.
  EXPECT_EQ(lmsview::never_settled_line(drifting(20)), "");
  EXPECT_EQ(lmsview::never_settled_line(drifting(20, false, true)), "");
  // With 240000 frames and -30 ppm, the loop figure is 8000 × 30e-6 ≈ 0.24 frames/s. The drift
  // sentence replaces the never-settled summary rather than being added to it.
  EXPECT_EQ(lmsview::watch_summary(drifting(-30), {}, {}, 240000),
            std::vector<std::string>{
                "the microphone's clock ran 30 ppm slow of the loudspeaker's (the loop shrank "
                "0.24 frames/s): the model followed a moving response and lags it, so its taps "
                "are smeared; with one clock for both (one interface) they are not, and "
                "lmsview_measure corrects the difference"});
}

// One summary case: a name for the failure message, the three inputs, the total frames and the
// ordered lines expected.
struct SummaryCase {
  const char* name;
  PathVerdict path;
  FlagCounts flags;
  AudioFlow flow;
  int64_t frames;
  std::vector<std::string> lines;
};

// Fractions after a change are (frames - last) / 8000. For example, (120320 - 64321) / 8000 =
// 6.999875, printed as 7.0 s, and (400000 - 321600) / 8000 = 9.8 s. The total 120320 prints as
// 15.0 s.
TEST(WatchMessages, Summary) {
  const std::vector<SummaryCase> table = {
      {"clean", path(0, -1, -1, -1), {}, {}, 120320, {}},
      {"never settled, under 10 s judged", path(0, -1, -1, -1, false, 79200), {}, {}, 400000, {}},
      {"never settled, often predicted", path(0, -1, -1, -1, false, 400000, 160000), {}, {},
       400000, {}},
      {"one change, settled", path(1, 64321, 276, 340), {}, {}, 120320,
       {"the audio path changed once during the measurement, at 8.0 s of 15.0 s of audio "
        "(peak 276 -> 340); the result rests on the 7.0 s after it"}},
      {"three changes, not settled", path(3, 321600, 345, -1), {}, {}, 400000,
       {"the audio path changed 3 times during the measurement, the last at 40.2 s of 50.0 s "
        "of audio (the model had not settled again); the result rests on the 9.8 s after it"}},
      {"one flagged callback", path(0, -1, -1, -1), flags(1, 64000, 1, 0), {}, 120320,
       {"1 callback was flagged by the audio device (input overflow 1), the last at 8.0 s of "
        "15.0 s of audio"}},
      {"flagged callbacks", path(0, -1, -1, -1), flags(64, 63999, 64, 64), {}, 120320,
       {"64 callbacks were flagged by the audio device (input overflow 64, output underflow "
        "64), the last at 8.0 s of 15.0 s of audio"}},
      {"audio resumed", path(0, -1, -1, -1), {}, resumed(1, 98400, 4.5), 120000,
       {"the audio stopped and resumed once during the measurement, at 12.3 s of 15.0 s of "
        "audio, after 4.5 s without callbacks"}},
      {"audio resumed twice", path(0, -1, -1, -1), {}, resumed(2, 98400, 0.96), 120000,
       {"the audio stopped and resumed 2 times during the measurement, the last at 12.3 s of "
        "15.0 s of audio, after 1.0 s without callbacks"}},
      {"audio stopped", path(0, -1, -1, -1), {}, stalled(399936), 399936,
       {"the audio stopped at 50.0 s of audio and had not resumed when the measurement ended; "
        "the result is the model of then"}},
      {"never settled", path(0, -1, -1, -1, false, 98400), {}, {}, 400000,
       {"the model never settled (12.3 s of audio judged): the result may hold no response "
        "of the room, and a change of the audio path could not be seen"}},
      {"all at once", path(1, 64321, 276, 340), flags(1, 64000, 1, 0),
       resumed(1, 98400, 4.5), 120320,
       {"the audio stopped and resumed once during the measurement, at 12.3 s of 15.0 s of "
        "audio, after 4.5 s without callbacks",
        "the audio path changed once during the measurement, at 8.0 s of 15.0 s of audio "
        "(peak 276 -> 340); the result rests on the 7.0 s after it",
        "1 callback was flagged by the audio device (input overflow 1), the last at 8.0 s of "
        "15.0 s of audio"}},
  };
  // The vectors are compared whole, so both the count of lines and their order matter. "All at
  // once" fixes that order: the audio flow first, then the path, then the flags.
  for (const SummaryCase& c : table)
    EXPECT_EQ(lmsview::watch_summary(c.path, c.flags, c.flow, c.frames), c.lines) << c.name;
}

// The passes' lines go to stderr when they are new, each line against its own last value.
TEST(MessageEcho, SaysEachLineWhenItChanges) {
  using Lines = std::vector<std::string>;
  // The four lines of one pass, by slot, and what the echo must return for it.
  struct Pass {
    Lines lines;
    Lines said;
  };
  // Each slot is compared only with its own last value. An empty slot is never said, and a
  // multi-line text is said on one line with its newline turned into a space.
  const std::vector<Pass> passes = {
      {{"", "", "", ""}, {}},
      {{"", "path changed at 8.0 s", "audio flags: 1 callback, at 8.0 s", ""},
       {"path changed at 8.0 s", "audio flags: 1 callback, at 8.0 s"}},
      {{"", "path changed at 8.0 s", "audio flags: 1 callback, at 8.0 s", ""}, {}},
      {{"", "path changed at 8.0 s", "audio flags: 1 callback, at 8.0 s", ""}, {}},
      {{"", "path changed at 8.0 s: peak 276 -> 301", "audio flags: 1 callback, at 8.0 s", ""},
       {"path changed at 8.0 s: peak 276 -> 301"}},
      {{"no audio since 9.0 s", "path changed at 8.0 s: peak 276 -> 301",
        "audio flags: 1 callback, at 8.0 s", ""},
       {"no audio since 9.0 s"}},
      {{"", "path changed at 8.0 s: peak 276 -> 301", "audio flags: 1 callback, at 8.0 s", ""},
       {}},
      // Said again when it comes back after it was gone.
      {{"no audio since 9.0 s", "path changed at 8.0 s: peak 276 -> 301",
        "audio flags: 2 callbacks, last at 9.0 s", "one\ntwo"},
       {"no audio since 9.0 s", "audio flags: 2 callbacks, last at 9.0 s", "one two"}},
      {{"no audio since 9.0 s", "path changed at 8.0 s: peak 276 -> 301",
        "audio flags: 2 callbacks, last at 9.0 s", "one\ntwo"},
       {}},
  };
  // One echo carries its memory across all passes, so the passes must run in this order: each
  // expectation depends on the ones before it.
  lmsview::MessageEcho echo;
  for (size_t i = 0; i < passes.size(); ++i)
    EXPECT_EQ(echo.news(passes[i].lines), passes[i].said) << "pass " << i;
}

}  // namespace
