// The microphone during a sweep run, period by period (the sweep and its silence): the periods
// heard whole are averaged for the deconvolution (sweep.h); a period with frames lost (a
// drop-out) is left out and said; a period that differs from the one before by more than the
// noise explains is a path change, said, and the average restarts from it (the newest path).
//
// A period in which PortAudio flagged an overflow or underflow (flag()) is checked, not left out
// on the flag alone: JACK flags every period its server ran late (its dummy or real driver woke
// too late), and in synchronous mode such a period is only late, not lost, so a run of several
// seconds would otherwise keep no sweep at all. A loss in the loop (frames dropped or made up)
// moves the part of the sweep played after it: the period then differs from a period heard
// before or after it by a step, which the comparison below finds whatever the room (the room is
// the same in both). So a flagged period is kept when it agrees with the last period kept; one
// that does not waits for the next period heard whole: if that agrees with it, both are kept (a
// path change at the flagged one, if it differed from one kept before it), otherwise it is left
// out. A flagged period with no other to be checked against (one sweep, or the last after its
// path changed) is kept only when its sub-band latencies lie on one line (sweep_clock.h: a loss
// inside it leaves a step there) and its response explains it (heard_without_gap(), sweep.h: a
// gap leaves a click). In a room the low bands' latencies scatter off that line and the decay
// may outlast the response, and such a lone flagged period is left out. Alone, a step of a few
// frames before the first band's centre (the sweep's first octave) or after the last is not
// seen (the bands all move alike, the click is small at low frequencies); several sweeps check
// each other for that.
// Two flagged periods agreeing with each other vouch for each other: the same loss at the same
// point of two sweeps is not a realistic coincidence. A period whose first flag came after its
// sweep and the response were heard (kFlagLateSeconds past them: a flag can be told that long
// after the fault it marks) was heard whole: it is judged as an unflagged one, and a loss
// after it shows as the next period's path change.
//
// The comparison: d_p - d_(p-1) over the sweep and its response ([0, T + R)) has, for an
// unchanged path, the power 2 s2, s2 the noise's power read from the period's tail [T + R, P)
// where the response has died away (the silence is at least dt_5 + R long). A difference over
// kChangeRatio times that and over kChangeFloor of the sweep's power is a change.
// Two clocks: a microphone on a clock of its own hears each period s P frames later than the one
// before (20 ppm of a 20 s period: 19 frames), which compared sample by sample is a change every
// sweep. So d_(p-1) is first shifted by the periods' relative delay r (the cross-correlation's
// peak, refined by the weighted slope of the cross-spectrum's phase to about 1e-3 frame, then
// applied as a phase ramp). A shift is the clock's when it is steady: the first one within
// max(kStepFrames, 3 resolutions x P) of what the earlier period's own sub-band latencies say
// (s P, sweep_clock.h: so that a jump of the loop delay between the first sweeps compared is not
// taken for a clock), each later one within kStepFrames of the one before; a shift that is not
// is a change too. Periods compared across one left out (a drop-out, a flagged period) expect
// the shift of that many periods. A sweep cannot
// average a change away as the periodic noise's path watch does: each sweep visits each
// frequency once, so a change inside one sweep bends only the frequencies swept after it.
//
// The stream itself is kept too (up to kStreamBudget frames): the clock difference between the
// output and the microphone is read from the kept periods and corrected on it after the run
// (sweep_clock.h), which the sum of periods cannot give back.
//
// Threads: the main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drain.h"
#include "sweep.h"

namespace lmsview::measure {

struct SweepEvent {
  int64_t sweep = 0;       // 1-based: the period it concerns
  double seconds = 0.0;    // audio time the period began
  std::string what;        // "drop-out", "xrun" (left out), "xrun kept" or "path change"
  int64_t frames = 0;      // frames lost (a drop-out); the period's first flagged frame (an xrun)
  int64_t against = 0;     // an xrun: the sweep (1-based) it was checked against; 0: its own
                           // sub-band latencies (no other sweep to check it against);
                           // kAfterTheSweep: flagged only after its sweep and response were heard
  static constexpr int64_t kAfterTheSweep = -1;
};

class SweepRecorder : public DrainTarget {
 public:
  static constexpr double kChangeRatio = 4.0;
  static constexpr double kChangeFloor = 1e-5;
  // The longest stream kept for the clock correction: 2^26 frames (256 MB, 23 min at 48 kHz).
  static constexpr int64_t kStreamBudget = int64_t{1} << 26;
  // Frames by which successive periods' shifts may differ and still be one clock's.
  static constexpr double kStepFrames = 0.5;
  // How long after a fault its flag may come: PortAudio's JACK host learns of an xrun from
  // JACK's notice, on another thread, and flags the next callback.
  static constexpr double kFlagLateSeconds = 0.1;

  explicit SweepRecorder(const ExponentialSweep& sweep);
  int64_t frames() const override { return frames_; }
  void push(const float* d, int64_t count) override;
  void skip(int64_t count) override;
  // PortAudio flagged an overflow or underflow in the callback that began at microphone frame
  // `frame`: the loop may have moved or lost samples, and the period holding it is checked
  // (above). A frame already in a completed period is too late to act on and is ignored.
  void flag(int64_t frame);
  // The run is over: a flagged period still waiting for another to check it against is judged
  // by its own sub-band latencies. Call once, after the last push.
  void finish();

  int64_t periods_averaged() const { return kept_; }
  // The average of the periods kept since the last change (P samples); empty when none. A
  // flagged period still waiting (finish() not called yet) is not in it.
  std::vector<double> average() const;
  const std::vector<SweepEvent>& events() const { return events_; }
  int64_t lost_frames() const { return lost_; }
  // The microphone from the run's first frame (lost frames as zeros); empty once the run
  // outgrew kStreamBudget.
  const std::vector<float>& stream() const { return stream_; }
  bool stream_kept() const { return streaming_; }
  // The periods in average(), 0-based: period q is stream frames [q P, q P + P).
  const std::vector<int64_t>& kept_periods() const { return kept_index_; }
  double noise_power() const { return noise_; }  // s2 of the last period heard whole

 private:
  void complete();
  // Period a (index ia, tail noise power na) against the earlier period b (ib, nb): true when
  // they agree, a path unchanged between them (the difference within the noise, the shift the
  // clock's over ia - ib periods); r the shift found.
  bool agrees(const std::vector<double>& a, int64_t ia, double na, const std::vector<double>& b, int64_t ib,
              double nb, double& r) const;
  // a against b aligned: the shift r and the aligned difference's power per frame.
  void compare_aligned(const std::vector<double>& a, const std::vector<double>& b, double& r, double& diff) const;
  void accept(const std::vector<double>& d, int64_t index, double noise);
  void restart(int64_t index);  // a path change at period `index`: the average starts again
  double began(int64_t index) const;
  const ExponentialSweep& sweep_;
  int64_t p_;
  int64_t compared_;   // T + R: the sweep and its response
  int64_t rate_;
  std::vector<double> period_, previous_, sum_;
  bool have_previous_ = false;  // previous_: the last period kept
  int64_t previous_index_ = 0;
  bool have_shift_ = false;  // a steady shift between the periods compared so far
  double shift_ = 0.0;       // per period
  double previous_noise_ = 0.0;
  // A flagged period that did not agree with the last one kept (or had none), waiting.
  bool have_pending_ = false;
  std::vector<double> pending_;
  int64_t pending_index_ = 0;
  int64_t pending_flag_ = 0;
  double pending_noise_ = 0.0;
  int64_t pos_ = 0;
  int64_t frames_ = 0;
  int64_t spoilt_ = 0;  // frames lost in the period being filled
  std::vector<int64_t> flagged_;  // flagged frames not yet in a completed period
  int64_t kept_ = 0;
  int64_t lost_ = 0;
  int64_t index_ = 0;   // periods completed
  double noise_ = 0.0;
  std::vector<SweepEvent> events_;
  std::vector<float> stream_;
  bool streaming_ = true;
  std::vector<int64_t> kept_index_;
  void keep(float v);
};

}  // namespace lmsview::measure
