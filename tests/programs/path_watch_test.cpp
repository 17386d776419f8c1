// The path watch in a simulated closed loop: the programs' own identification step (over the
// vexel kernels and real OpenBLAS) plays into the virtual room's acoustic model, hears it back
// after a loop delay of 256 frames, and the watch judges the logged frames against the model
// every 1600 frames, as the main thread does five times a second.
//
// A table of path changes at a settled moment (delay jumps of +-1, +-64 and +256 frames, a
// room change, a one-frame jump in louder noise, a jump between twin peaks in the last block of
// a pass), each to be reported once, dated within a block of the fault, within 3 s of audio,
// with the right peak before and after; a table of clean runs that must report nothing, with
// the model settled wherever it can at all and "no stable response" said
// exactly where it cannot, and no clock difference said; a table of microphones on a clock of
// their own; and a table of silent stretches that are no change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_log.h"
#include "identification_step.h"
#include "path_watch.h"
#include "room_model.h"
#include "watch_messages.h"
#include "vexel_model.h"

namespace {

using lmsview::PathWatch;

constexpr int64_t kPass = 1600;          // frames between two display passes
constexpr uint32_t kLoopDelay = 256;     // the virtual room's output buffer
constexpr int64_t kFaultAt = 64321;      // 8.04 s, not on a block boundary

std::string room_file(const char* name) { return std::string(LMSVIEW_SOURCE_DIR) + "/" + name; }

vroom::ImpulseResponse load(const char* name) {
  vroom::ImpulseResponse ir;
  std::string error;
  EXPECT_TRUE(vroom::load_impulse_response(room_file(name), ir, error)) << error;
  return ir;
}

int64_t room_peak(const vroom::ImpulseResponse& ir) {
  int64_t index = 0;
  double best = 0;
  for (const vroom::Tap& t : ir.taps)
    if (std::abs(t.gain) > best) best = std::abs(t.gain), index = t.index;
  return index;
}

// The program's step and the room in one loop, frame by frame.
struct Loop {
  Loop(vroom::ImpulseResponse ir, vroom::RoomPath path, vroom::ImpulseResponse after = {})
      : room(std::move(ir), std::move(after), with_loop_delay(path), 1) {
    lmsview::frame_log.clear();
  }

  static vroom::RoomPath with_loop_delay(vroom::RoomPath p) {
    p.delay += kLoopDelay;
    return p;
  }

  // Runs to frame `end`; the watch looks after every pass. Notes the frame at which the
  // first change was reported and the one at which the model had settled again.
  void run_to(int64_t end) {
    while (t < end) {
      int16_t mic = room.hear(static_cast<uint64_t>(t));
      if (t >= mute_from && t < mute_from + mute_frames) mic = 0;
      int16_t speaker = 0;
      step.process(&mic, &speaker);
      room.play(static_cast<uint64_t>(t), speaker);
      if (++t % kPass == 0) {
        watch.update(lmsview::frame_log, step.kernels.coefficients());
        if (watch.changes() > 0 && reported_at < 0) reported_at = t;
        if (watch.peak_after() >= 0 && settled_at < 0) settled_at = t;
        if (watch.has_settled() && first_settled_at < 0) first_settled_at = t;
        if (!lmsview::never_settled_line(watch.verdict()).empty() && unsettled_said_at < 0)
          unsettled_said_at = t;
      }
    }
  }

  vroom::Room room;
  lmsview::IdentificationStep<VexelModel> step;
  PathWatch watch;
  int64_t t = 0;
  int64_t mute_from = -1;  // a dropout: the microphone gives zeros for mute_frames from here
  int64_t mute_frames = 0;
  int64_t reported_at = -1;
  int64_t settled_at = -1;
  int64_t first_settled_at = -1;
  int64_t unsettled_said_at = -1;  // when "no stable response" was first shown
};

struct ChangeCase {
  const char* name;
  int64_t slip;            // frames of delay added at the fault (0: none)
  const char* new_room;    // the room after the fault (nullptr: the same)
  const char* room = "tools/rooms/small-room";
  int64_t fault_at = kFaultAt;
  double noise_db = -60;
};

class PathChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(PathChange, IsReportedOnceWithItsTimeAndThePeaks) {
  const ChangeCase& c = GetParam();
  const vroom::ImpulseResponse room = load(c.room);
  const int64_t fault_at = c.fault_at;
  vroom::RoomPath path;
  path.noise_rms = 32768.0 * std::pow(10.0, c.noise_db / 20.0);
  path.slip = c.slip;
  path.slip_at = c.slip != 0 ? fault_at : 0;
  path.change_at = c.new_room != nullptr ? fault_at : 0;
  vroom::ImpulseResponse after = c.new_room != nullptr ? load(c.new_room) : vroom::ImpulseResponse{};
  // A drop is made by a path that starts longer (see the room model).
  const int64_t expected_before = kLoopDelay + room_peak(room) + (c.slip < 0 ? -c.slip : 0);
  const int64_t expected_after =
      c.new_room != nullptr ? kLoopDelay + room_peak(after) : expected_before + c.slip;

  Loop loop(room, path, after);
  loop.run_to(fault_at);
  ASSERT_TRUE(loop.watch.has_settled()) << "not settled 8 s into a clean run";
  ASSERT_EQ(loop.watch.changes(), 0);
  loop.run_to(fault_at + 8 * 8000);

  const double report_delay = (loop.reported_at - fault_at) / 8000.0;
  const double settle_delay = (loop.settled_at - fault_at) / 8000.0;
  std::printf("%-12s reported %.2f s after the fault (dated %.3f s, fault at %.3f s), "
              "settled after %.2f s: %s\n",
              c.name, report_delay, loop.watch.last_change_frame() / 8000.0, fault_at / 8000.0,
              settle_delay, lmsview::path_change_line(loop.watch.verdict()).c_str());
  EXPECT_EQ(loop.watch.changes(), 1);
  EXPECT_GE(loop.reported_at, fault_at);
  EXPECT_LE(report_delay, 3.0);
  EXPECT_NEAR(loop.watch.last_change_frame(), fault_at, PathWatch::kBlockFrames);
  EXPECT_EQ(loop.watch.peak_before(), expected_before);
  EXPECT_EQ(loop.watch.peak_after(), expected_after);
  // A slip is a change, not a clock difference.
  EXPECT_FALSE(loop.watch.verdict().drifting) << lmsview::drift_line(loop.watch.verdict());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathChange,
    ::testing::Values(ChangeCase{"plus_1", 1, nullptr}, ChangeCase{"minus_1", -1, nullptr},
                      ChangeCase{"plus_64", 64, nullptr}, ChangeCase{"minus_64", -64, nullptr},
                      ChangeCase{"plus_256", 256, nullptr},
                      ChangeCase{"room_change", 0, "tools/rooms/inverted"},
                      // Noise 20 dB louder: the error floor the change must rise over is
                      // higher, and a one-frame slip rises less far over it.
                      ChangeCase{"plus_1_noise_40", 1, nullptr, "tools/rooms/small-room",
                                 kFaultAt, -40},
                      // Two nearly equal peaks 25 taps apart, and a slip of 25 in the last
                      // block of a display pass (the pass covers 64000-65600, that block
                      // 64800-65600 is judged in the next pass): a model that has already
                      // learnt from part of it peaks on the other arrival.
                      ChangeCase{"twin_peaks_plus_25_last_block", 25, nullptr,
                                 "tools/rooms/twin-peaks", 65000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct CleanCase {
  const char* name;
  const char* room;
  double noise_db;     // 0: none
  double gain;
  double dc;
  bool can_settle;     // whether the model must have settled
  bool unsettled;      // whether "no stable response" must be said (after 10 s), or never
};

class CleanRun : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanRun, ReportsNothing) {
  const CleanCase& c = GetParam();
  vroom::RoomPath path;
  if (c.noise_db != 0) path.noise_rms = 32768.0 * std::pow(10.0, c.noise_db / 20.0);
  path.gain = c.gain;
  path.dc = c.dc;
  Loop loop(load(c.room), path);
  loop.run_to(40 * 8000);
  std::printf("%-10s settled: %s (at %.1f s), no stable response said at %.1f s, predicted in "
              "%.1f of %.1f s\n",
              c.name, loop.watch.has_settled() ? "yes" : "no", loop.first_settled_at / 8000.0,
              loop.unsettled_said_at / 8000.0, loop.watch.verdict().predicted_frames / 8000.0,
              loop.watch.verdict().judged_frames / 8000.0);
  EXPECT_EQ(loop.watch.changes(), 0) << lmsview::path_change_line(loop.watch.verdict());
  // One clock: no clock difference, whatever else the loop does.
  EXPECT_FALSE(loop.watch.verdict().drifting) << lmsview::drift_line(loop.watch.verdict());
  if (c.can_settle) {
    EXPECT_TRUE(loop.watch.has_settled());
  }
  if (c.unsettled) {
    // After 10 s of whole blocks judged: at the first pass after 10 s.
    EXPECT_GT(loop.unsettled_said_at, 10 * 8000);
    EXPECT_LE(loop.unsettled_said_at, 10 * 8000 + kPass);
  } else {
    EXPECT_EQ(loop.unsettled_said_at, -1) << lmsview::never_settled_line(loop.watch.verdict());
  }
}

// The noise is at -40 dBFS (the level of the programs' end-to-end rooms) unless said. Where the
// model never predicts the microphone (a loop too noisy, a dead microphone) the watch says so
// after 10 s of audio; where it does, it never says it, even when it arms late or not at all
// (a DC offset of a quarter of full scale knocks the model off course now and then: it arms at
// 10 s here, later or never where the watch judges samples of a faster-than-real-time room).
INSTANTIATE_TEST_SUITE_P(
    Table, CleanRun,
    ::testing::Values(CleanCase{"noise", "tools/rooms/small-room", -40, 1, 0, true, false},
                      CleanCase{"loud_noise", "tools/rooms/small-room", -25, 1, 0, false, true},
                      CleanCase{"dc_offset", "tools/rooms/small-room", -40, 1, 8192, false, false},
                      CleanCase{"small_dc_offset", "tools/rooms/small-room", -40, 1, 2048, true, false},
                      CleanCase{"clipping", "tools/rooms/small-room", -40, 20, 0, false, false},
                      CleanCase{"silence", "tests/room/silent-ir", 0, 1, 0, false, true},
                      CleanCase{"twin_peaks", "tools/rooms/twin-peaks", -40, 1, 0, true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A microphone on a clock of its own (the room's clock difference, read between the
// loudspeaker's samples): the loop delay moves steadily and the model follows it. The watch says
// the clock difference within 30 s with its figure (a wander of +-2 ppm around it included),
// reports no change and does not call the model unsettled; a slip of 64 frames at 15 s while the loop drifts is still one change, dated
// by the peak's track (whose last position before it comes up to about 1.5 s late: the old peak
// outweighs the new one in the model until then), with the peak taps on each side.
struct DriftCase {
  const char* name;
  double ppm;
  int64_t slip;  // frames at kSlipAt (0: none)
  double wander = 0.0;  // ppm of a wander over 20 s around ppm (a sound server's control loop)
};

class Drift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(Drift, IsSaidWithItsFigure) {
  constexpr int64_t kSlipAt = 15 * 8000 + 321;
  const DriftCase& c = GetParam();
  vroom::RoomPath path;
  path.noise_rms = 32768.0 * 1e-2;  // -40 dBFS
  path.clock.ppm = c.ppm;
  path.clock.start_delay = 64;      // covers -100 ppm for 30 s (32 + 24 frames)
  path.clock.wander_ppm = c.wander;
  path.clock.wander_period = c.wander != 0.0 ? 20 * 8000 : 0;
  path.slip = c.slip;
  path.slip_at = c.slip != 0 ? kSlipAt : 0;
  Loop loop(load("tools/rooms/small-room"), path);
  int64_t said_at = -1;
  int64_t before_slip = -1;  // the peak tap at the last pass before the slip
  while (loop.t < 30 * 8000) {
    loop.run_to(loop.t + kPass);
    if (loop.watch.verdict().drifting && said_at < 0) said_at = loop.t;
    if (loop.t <= kSlipAt) before_slip = lmsview::peak_index(loop.step.kernels.coefficients(), lmsview::N);
  }
  const lmsview::PathVerdict v = loop.watch.verdict();
  std::printf("%-10s said at %.1f s: %s; %s\n", c.name, said_at / 8000.0,
              lmsview::drift_line(v).c_str(), lmsview::path_change_line(v).c_str());
  ASSERT_TRUE(v.drifting);
  EXPECT_LE(said_at, 30 * 8000);
  EXPECT_NEAR(v.drift_ppm, c.ppm, std::max(1.5, 0.05 * std::fabs(c.ppm)));
  EXPECT_EQ(lmsview::never_settled_line(v), "");
  if (c.slip == 0) {
    EXPECT_EQ(v.changes, 0) << lmsview::path_change_line(v);
    return;
  }
  EXPECT_EQ(v.changes, 1) << lmsview::path_change_line(v);
  EXPECT_GE(v.last_change_frame, kSlipAt - kPass);
  EXPECT_LE(v.last_change_frame, kSlipAt + 2 * 8000);
  EXPECT_NEAR(v.peak_before, before_slip, 1);
  EXPECT_NEAR(v.peak_after, before_slip + c.slip, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Drift,
    ::testing::Values(DriftCase{"plus_10", 10, 0}, DriftCase{"plus_20", 20, 0},
                      DriftCase{"minus_20", -20, 0}, DriftCase{"plus_100", 100, 0},
                      DriftCase{"minus_100", -100, 0}, DriftCase{"plus_20_slip_64", 20, 64},
                      DriftCase{"minus_20_slip_64", -20, 64},
                      DriftCase{"plus_20_wander_2", 20, 0, 2.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A microphone that gives silence for a while disturbs the error but leaves the path as it was:
// not a change. A dropout (silence from a device that ran late, as an xrun leaves it; here
// 88 ms, a sound server's period or two) disturbs it for two blocks; a microphone silent for the
// first 2 s (a muted input switched on) gives an error as small as the signal, which must not
// pass for a settled model.
struct SilenceCase {
  const char* name;
  int64_t from;
  int64_t frames;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, IsNotAChange) {
  const SilenceCase& c = GetParam();
  vroom::RoomPath path;
  path.noise_rms = 32768.0 * 1e-3;
  Loop loop(load("tools/rooms/small-room"), path);
  loop.mute_from = c.from;
  loop.mute_frames = c.frames;
  loop.run_to(kFaultAt + 5 * 8000);
  EXPECT_TRUE(loop.watch.has_settled());
  EXPECT_EQ(loop.watch.changes(), 0) << lmsview::path_change_line(loop.watch.verdict());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Silence,
    ::testing::Values(SilenceCase{"dropout_88_ms", kFaultAt, 700},
                      SilenceCase{"silent_first_2_s", 0, 2 * 8000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An hour of a clean loop (the soak label runs it): the floor the watch keeps must neither
// drift into a false report nor stop the watch from seeing a real change at the end.
TEST(PathWatchSoak, AnHourOfCleanAudioThenOneSlip) {
  vroom::RoomPath path;
  path.noise_rms = 32768.0 * 1e-3;
  const int64_t hour = 3600 * 8000;
  path.slip = 64;
  path.slip_at = hour;
  Loop loop(load("tools/rooms/pure-delay"), path);
  loop.run_to(hour);
  EXPECT_TRUE(loop.watch.has_settled());
  EXPECT_EQ(loop.watch.changes(), 0) << lmsview::path_change_line(loop.watch.verdict());
  loop.run_to(hour + 5 * 8000);
  EXPECT_EQ(loop.watch.changes(), 1);
  EXPECT_NEAR(loop.watch.last_change_frame(), hour, PathWatch::kBlockFrames);
}

// The frame log hands over what the callback recorded, and the flags it counted.
TEST(FrameLog, KeepsTheNewestFramesAndCountsFlags) {
  lmsview::FrameLog& log = lmsview::frame_log;
  log.clear();
  const int64_t total = lmsview::FrameLog::kCapacity + 100;
  for (int64_t n = 0; n < total; ++n) {
    const unsigned long status = n == 7 ? 0x2u | 0x4u : (n == 9 ? 0x10u : 0u);
    log.record(static_cast<int16_t>(n % 30000), n % 3 == 0 ? 3276 : -3277, status);
  }
  ASSERT_EQ(log.frames(), total);
  std::vector<int8_t> sign(200);
  std::vector<int16_t> mic(200);
  // The oldest 100 frames are gone: the copy says where the intact part starts (frame 100's
  // slot is next to be claimed, and no writer runs).
  EXPECT_EQ(log.copy(50, 250, sign.data(), mic.data()), 100);
  EXPECT_EQ(mic[50], 100);
  EXPECT_EQ(mic[199], 249);
  EXPECT_EQ(sign[199], 1);   // frame 249: 3276
  EXPECT_EQ(sign[198], -1);  // frame 248: -3277
  const lmsview::FlagCounts f = log.flags();
  EXPECT_EQ(f.callbacks, 2);
  EXPECT_EQ(f.last_frame, 9);
  EXPECT_EQ(f.per_kind[lmsview::kInputOverflow], 1);
  EXPECT_EQ(f.per_kind[lmsview::kOutputUnderflow], 1);
  EXPECT_EQ(f.per_kind[lmsview::kPrimingOutput], 1);
  EXPECT_EQ(f.per_kind[lmsview::kInputUnderflow], 0);
  log.clear();
}

}  // namespace
