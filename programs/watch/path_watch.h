// Watches the measured path for abrupt changes: a loop delay that jumps because frames were
// dropped or repeated (an xrun, a sound server's resync, a USB hiccup), or a response that
// changes at once (a moved microphone). After such a change the model is a smeared mixture of
// two responses until it has settled again, and its peak may sit a few taps off without
// anything on the screen saying so.
//
// The detector is the prediction error of the model itself, the quantity an echo canceller
// watches for echo-path changes. From the frames the callback logged (frame_log.h) it forms,
// for every fourth frame, the model's prediction y = sum_k w[k] x(n-k) of the microphone
// sample d and the error e = d - y, and per block of 0.1 s the variances of d and e (means
// removed, so a DC offset on the microphone is not error). Once the model has settled (the
// error at least 10 dB below the microphone signal for a second), a block whose error variance
// jumps 10 dB over the floor the error has kept (its level plus twice its scatter), and
// reaches at least 1 % of the microphone signal, counts towards a change; three such blocks in
// a run of blocks at least 5 dB over the floor (which hold the floor still) make one, dated
// from the run's first block. A settled model predicts a shifted or altered path badly at once: a delay jump
// of one frame already leaves an error as large as the signal, 20 dB and more over the floor.
// Steady interference (noise, DC, clipping, a silent microphone) raises the floor instead
// of jumping over it, and the peak's position plays no part, so two nearly equal peaks that
// trade places cannot trigger it.
//
// A clock difference between loudspeaker and microphone moves the loop steadily instead
// (peak_drift.h): the model lags the path it follows, its error stays high and it may never
// settle, so the detector above cannot arm. The peak's track says it: the watch follows the
// model's sub-sample peak and says the clock difference; a jump of that track while the
// detector is not armed (a slip while the loop drifts) is reported as a change like the
// detector's, dated at the track's last position before it, with its peak taps.
//
// The change is dated at the first block over the threshold (0.1 s resolution when the main
// thread keeps up with the audio). The model's peak before the change is the one of the last
// pass whose every frame was judged quiet (a pass ends inside a block that is judged only
// when the next pass brings that block's end, so its peak is held until then); the peak after is taken once the error has again stayed
// 10 dB below the signal for a second. The same detector serves every program, whatever
// computes its step, because it needs only the logged signals and the display copy of w.
//
// Everything here runs on the main thread, once per display pass.
#pragma once

#include <cstdint>
#include <vector>

#include "display_share.h"
#include "frame_log.h"
#include "model.h"
#include "peak_drift.h"

namespace lmsview {

// What the watch has concluded so far: a plain value, for the messages (watch_messages.h).
struct PathVerdict {
  int64_t changes = 0;
  int64_t last_change_frame = -1;  // first frame of the last change; -1: none
  // Peaks of the model before the first change of the current episode and after it settled;
  // -1 while unknown.
  int64_t peak_before = -1;
  int64_t peak_after = -1;
  bool has_settled = false;  // the model has settled once: the watch can see a change
  // Frames of audio the watch has judged (whole blocks): all of them while the main thread
  // keeps up with the audio, the newest kMaxJudged of each pass when it does not (a device
  // faster than real time); and those of them in blocks where the model predicted the
  // microphone (its error 10 dB under the signal), for a second on end or not.
  int64_t judged_frames = 0;
  int64_t predicted_frames = 0;
  // A clock difference said (peak_drift.h): ppm, positive when the microphone runs fast (the
  // loop delay grows).
  bool drifting = false;
  double drift_ppm = 0.0;
  bool peak_moving = false;  // the peak already moves like a drift, its figure not yet known
};

class PathWatch {
 public:
  static constexpr int64_t kDecimation = 4;       // judge every fourth frame
  static constexpr int64_t kBlockFrames = kSampleRate / 10;  // 0.1 s
  // The newest frames a pass judges at most: 0.4 s. A main thread that keeps up judges
  // everything (200 ms of audio per pass); one that falls behind, or a device that runs
  // faster than real time, is judged on samples.
  static constexpr int64_t kMaxJudged = 4 * kBlockFrames;

  PathWatch();

  // Judges the frames logged since the last call against the model w (N coefficients, not
  // changing during the call). Called from the main thread.
  void update(const FrameLog& log, const float* w);

  int64_t changes() const { return changes_; }
  int64_t last_change_frame() const { return last_change_; }  // -1: none
  // Peaks of the model before the first change of the current episode and after it settled;
  // -1 while unknown.
  int64_t peak_before() const { return peak_before_; }
  int64_t peak_after() const { return settling_ ? -1 : peak_after_; }
  bool has_settled() const { return has_settled_; }
  PathVerdict verdict() const {
    return {changes_,     last_change_,
            peak_before(), peak_after(),
            has_settled_,       judged_blocks_ * kBlockFrames,
            predicted_blocks_ * kBlockFrames,
            drift_.drifting(), drift_.ppm(), drift_.moving()};
  }

 private:
  struct Block {
    int64_t index = -1;
    int64_t count = 0;
    double sd = 0, sdd = 0, se = 0, see = 0;
  };
  void judge(const Block& b, const float* w);
  void restart_floor(double var_e);

  Block block_;
  int64_t next_ = 0;          // first frame not yet judged
  bool has_settled_ = false;  // the model has settled once
  bool settling_ = false;     // a change seen, the model not yet settled again
  double level_ = 0.0;        // mean error variance of the quiet blocks
  double spread_ = 0.0;       // their mean deviation from it
  double floor_ = 0.0;        // level_ + 2 spread_: what the error keeps below
  int64_t good_blocks_ = 0;   // consecutive blocks with the error 10 dB under the signal
  int64_t suspect_blocks_ = 0;  // consecutive blocks well over the floor, which it holds
  int64_t high_blocks_ = 0;     // those of them over the threshold
  int64_t suspect_start_ = -1;  // first frame of the first of them
  int64_t trusted_peak_ = -1; // peak of the last settled pass judged quiet to its end
  int64_t pending_peak_ = -1; // peak at the end of the last pass, not yet judged to its end
  int64_t pending_end_ = -1;  // the frames that model had learnt from: [0, pending_end_)
  int64_t judged_blocks_ = 0;     // blocks judged
  int64_t predicted_blocks_ = 0;  // of them, those with the error 10 dB under the signal
  int64_t changes_ = 0;
  int64_t last_change_ = -1;
  int64_t peak_before_ = -1;
  int64_t peak_after_ = -1;
  PeakDrift drift_;
  int64_t track_jumps_ = 0;   // the drift track's jumps taken in

  std::vector<int8_t> sign_;   // copied stretch of the log
  std::vector<int16_t> mic_;
  std::vector<float> x_;       // excitation of the stretch, newest first, zero-padded
};

}  // namespace lmsview
