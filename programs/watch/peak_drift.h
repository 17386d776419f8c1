// Tells a drifting loop from a broken one: a clock difference between the loudspeaker and the
// microphone (a USB microphone beside the computer's own output) moves the loop delay steadily,
// 8000 x ppm x 1e-6 frames a second (0.24 frames/s at 30 ppm), and the model follows it. Its
// taps then never settle (the error stays high) and the peak tap steps on every few seconds,
// which without this would read as a model that cannot find the room, or as a path that keeps
// changing.
//
// Algorithm: a straight line through the model's sub-sample peak (common/subsample_peak.h)
// against audio time, fitted by least squares over the newest kSpan of audio, once per display
// pass. Its slope is the loop delay's, converted to ppm by common/clock_ppm.h.
// Departures, each for a reason:
//   - Residual test (robustness): a position more than kOffLine off the line is held aside,
//     not fitted. kConfirm such positions in a row that lie on a line of their own slope (within
//     kOffLine of each other once the slope is taken out) are a jump: the loop delay stepped (a
//     slip of the stream, a moved microphone). The line starts again from them; the clock
//     difference said is kept (a jump does not change the clocks). Fewer are dropped (a model
//     knocked off course for a moment).
//   - The line counts only once it is established: at least kMinSpan of audio, kMinPoints
//     positions, and an rms residual under kMaxResidual (a model still converging, or one that
//     never finds the room, gives a scattered track). A jump is reported only from an
//     established line; before that the line just starts again.
//   - The line counts as established only on positions from kWarmup on (the track starts at
//     kTrackFrom): a model converging from zeros follows a moving loop with a lag that grows
//     as 1 - exp(-t / 2.1 s) (the step's memory, 1 / mu frames), so its peak moves at 76 % of
//     the loop's rate at 3 s and at 98 % from 8 s on. Before that the track only says that the
//     peak moves (moving()), so that the model's not settling is not blamed on the room before
//     the figure can be given. After a jump the new peak grows in alike: the line after it
//     tests positions at once, but counts as established (says or changes a figure) only on
//     positions from kWarmup after the jump.
//   - After a jump the figure is taken again from the old line without its last kStillTail: the
//     model's old peak stopped following the loop when the path stepped (that path is gone) and
//     only fades where it stood, keeping the lead until the new peak outgrows it (equal peaks
//     after 1.5 s, a new one half as strong after 2.3 s, at the tap memory's 2.1 s). Fitted,
//     that stretch pulls the slope toward zero (20 ppm read 18).
//   - Hysteresis: a drift is said from kSayPpm on, and only when the slope is at least
//     kSignificance standard errors off zero; it is no longer said under kQuietPpm. The figure
//     said moves only when the estimate leaves it by a whole ppm and kFigureStep of itself, so
//     that a message line holding it does not change at every pass.
//
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <vector>

#include "model.h"

namespace lmsview {

class PeakDrift {
 public:
  static constexpr int64_t kTrackFrom = 3 * kSampleRate;
  static constexpr int64_t kWarmup = 8 * kSampleRate;
  static constexpr int64_t kSpan = 20 * kSampleRate;
  static constexpr int64_t kMinSpan = 6 * kSampleRate;
  static constexpr int64_t kMinPoints = 8;
  static constexpr double kOffLine = 0.5;       // frames
  static constexpr int64_t kConfirm = 3;
  static constexpr double kMaxResidual = 0.15;  // frames rms
  static constexpr double kSayPpm = 6.0;
  static constexpr double kQuietPpm = 4.0;
  static constexpr double kSignificance = 4.0;
  static constexpr double kFigureStep = 0.05;
  static constexpr int64_t kStillTail = 3 * kSampleRate;

  // A jump of the peak track: the loop delay stepped.
  struct Jump {
    int64_t frame = -1;        // dated at the last position on the old line
    int64_t tap_before = -1;   // the peak tap there
    int64_t tap_after = -1;    // the peak tap at the position that confirmed the jump
  };

  // The model's peak after `frame` frames of audio: its tap (model.h's peak rule) and its
  // sub-sample position. Frames never go back.
  void add(int64_t frame, int64_t tap, double position);

  // Whether a clock difference is said, and its figure (ppm, positive: the microphone runs
  // fast, the loop delay grows); 0 when none is said.
  bool drifting() const { return said_; }
  double ppm() const { return said_ ? shown_ppm_ : 0.0; }
  // The current line's estimate (NaN until the line is established), for tests and the figure.
  double estimate_ppm() const;
  bool established() const;
  // Whether the peak is already seen moving like a drift, on a line not yet established (from
  // kTrackFrom on, kMinPoints positions): the model's want of settling has a reason then, which
  // drifting() will soon give with its figure.
  bool moving() const;

  int64_t jumps() const { return jumps_; }
  const Jump& last_jump() const { return last_jump_; }

 private:
  struct Point {
    int64_t frame;
    int64_t tap;
    double position;
  };
  void fit();
  void refigure_before_jump();
  double on_line(int64_t frame) const {
    return intercept_ + slope_ * static_cast<double>(frame - origin_);
  }

  std::vector<Point> line_;  // the positions on the current line, oldest first
  std::vector<Point> off_;   // positions in a row held aside
  int64_t origin_ = 0;       // the fit's time origin (the line's first frame)
  double intercept_ = 0.0;
  double slope_ = 0.0;       // frames per frame
  double slope_error_ = 0.0; // its standard error
  double residual_ = 0.0;    // rms, frames
  int64_t settle_from_ = kWarmup;  // the line is established only from here on
  bool said_ = false;
  double shown_ppm_ = 0.0;
  int64_t jumps_ = 0;
  Jump last_jump_;
};

}  // namespace lmsview
