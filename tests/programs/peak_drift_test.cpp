// The clock difference from the model's peak track, on synthetic tracks whose slope is known in
// closed form: a microphone ppm fast moves the peak by loop_slope_of_ppm(ppm) =
// ppm 1e-6 / (1 - ppm 1e-6) frames per frame, here checked against the plainer 8000 x ppm x 1e-6
// frames a second (the two differ by under 0.1 % up to 1000 ppm). One position per display pass
// (1600 frames), as the watch gives them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "peak_drift.h"

namespace {

using lmsview::PeakDrift;

constexpr int64_t kPass = 1600;
constexpr int64_t kRate = 8000;

struct Track {
  double ppm = 0.0;
  double noise = 0.0;       // rms of the position's scatter, frames
  int64_t step_at = -1;     // the loop delay steps by step_frames from here
  double step_frames = 0.0;
  int64_t seconds = 30;
  // The model's old peak after the step: it stops following the loop (that path is gone) and
  // fades where it stood, keeping the lead for `frozen` frames until the new peak outgrows it.
  int64_t frozen = 0;
};

struct Outcome {
  bool said = false;
  int64_t said_at = -1;     // first frame the drift was said
  double ppm = 0.0;         // the figure said at the end
  double estimate = 0.0;    // the line's estimate at the end
  int64_t jumps = 0;
  PeakDrift::Jump jump;
};

Outcome run(const Track& t) {
  PeakDrift drift;
  std::mt19937_64 generator(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  Outcome out;
  for (int64_t frame = kPass; frame <= t.seconds * kRate; frame += kPass) {
    double position = 300.25 + 8000.0 * t.ppm * 1e-6 * static_cast<double>(frame) / kRate +
                      t.noise * normal(generator);
    if (t.step_at >= 0 && frame >= t.step_at + t.frozen) {
      position += t.step_frames;
    } else if (t.step_at >= 0 && frame >= t.step_at) {
      position = 300.25 + 8000.0 * t.ppm * 1e-6 * static_cast<double>(t.step_at) / kRate;
    }
    drift.add(frame, std::llround(position), position);
    if (drift.drifting() && out.said_at < 0) out.said_at = frame;
  }
  out.said = drift.drifting();
  out.ppm = drift.ppm();
  out.estimate = drift.estimate_ppm();
  out.jumps = drift.jumps();
  out.jump = drift.last_jump();
  return out;
}

struct SteadyCase {
  const char* name;
  double ppm;
  double noise;
  bool said;
};

// Steady drifts: from 10 ppm on said within 30 s of audio with the figure to a ppm (and 5 %),
// under the threshold nothing, with or without scatter on the track. 0.05 frames rms is about
// what a model at -40 dB of noise shows; a real peak wanders less.
TEST(PeakDrift, SaysASteadyDriftWithItsFigure) {
  const std::vector<SteadyCase> table = {
      {"0", 0, 0, false},         {"0_noisy", 0, 0.05, false},
      {"2.5", 2.5, 0.05, false},  {"-2.5", -2.5, 0.05, false},
      {"5", 5, 0, false},         {"-5", -5, 0.05, false},
      {"10", 10, 0.05, true},     {"-10", -10, 0.05, true},
      {"20", 20, 0, true},        {"-20", -20, 0.05, true},
      {"100", 100, 0.05, true},   {"-100", -100, 0.05, true},
      {"1000", 1000, 0.05, true}, {"-1000", -1000, 0.05, true},
  };
  for (const SteadyCase& c : table) {
    const Outcome o = run({c.ppm, c.noise});
    EXPECT_EQ(o.said, c.said) << c.name << ": estimate " << o.estimate;
    EXPECT_EQ(o.jumps, 0) << c.name;
    // The line's own estimate, said or not, is the slope's closed form.
    EXPECT_NEAR(o.estimate, c.ppm, 1.0 + 0.01 * std::fabs(c.ppm)) << c.name;
    if (!c.said) continue;
    EXPECT_NEAR(o.ppm, c.ppm, std::max(1.0, 0.05 * std::fabs(c.ppm))) << c.name;
    EXPECT_EQ(o.ppm, std::round(o.ppm)) << c.name << ": the figure is a whole ppm";
    // Said once the line spans its minimum after the warm-up, within 30 s.
    EXPECT_LE(o.said_at, PeakDrift::kWarmup + PeakDrift::kMinSpan + 8 * kPass) << c.name;
    EXPECT_LE(o.said_at, 30 * kRate) << c.name;
  }
}

struct StepCase {
  const char* name;
  double ppm;
  double step;
  bool said;  // whether the drift is said at the end
};

// A step of the loop delay on the track is a jump, dated at the last position before it, with
// the peak taps on each side; it is no drift, and a drift said before it is still said after
// it. Steps come at 15.1 s, between two passes.
TEST(PeakDrift, AStepIsAJumpNotADrift) {
  const int64_t at = 15 * kRate + 800;
  const std::vector<StepCase> table = {
      {"slip_plus_1", 0, 1, false},       {"slip_minus_1", 0, -1, false},
      {"slip_plus_64", 0, 64, false},     {"drift_20_plus_64", 20, 64, true},
      {"drift_minus_20_minus_64", -20, -64, true},
      {"drift_100_plus_1", 100, 1, true}, {"drift_20_minus_1", 20, -1, true},
  };
  for (const StepCase& c : table) {
    const Outcome o = run({c.ppm, 0.05, at, c.step, 30});
    EXPECT_EQ(o.jumps, 1) << c.name;
    EXPECT_EQ(o.jump.frame, at - 800) << c.name;
    const double before = 300.25 + 8000.0 * c.ppm * 1e-6 * static_cast<double>(at - 800) / kRate;
    EXPECT_NEAR(o.jump.tap_before, before, 1.0) << c.name;
    EXPECT_NEAR(o.jump.tap_after, before + c.step, 1.5) << c.name;
    EXPECT_EQ(o.said, c.said) << c.name;
    if (c.said) {
      EXPECT_NEAR(o.ppm, c.ppm, 1.0) << c.name;
    }
  }
}

// The step as a model shows it: the old peak stands still from the step until the new one takes
// the lead (the tap's memory is about 2.1 s; equal peaks cross after 1.5 s, a new one half as
// strong after 2.3 s). That stretch is not the loop's movement: the figure said after the jump
// is the one before the step (20 s of audio, the line never established again after the jump).
TEST(PeakDrift, TheOldPeakStandingStillAfterAStepLeavesTheFigure) {
  const int64_t at = 15 * kRate + 320;
  for (const double ppm : {20.0, -20.0, 30.0}) {
    for (const int64_t frozen : {int64_t{12000}, int64_t{18400}}) {
      const Outcome o = run({ppm, 0.02, at, 64, 20, frozen});
      const std::string name = std::to_string(ppm) + " ppm, " + std::to_string(frozen) + " frames";
      EXPECT_EQ(o.jumps, 1) << name;
      EXPECT_TRUE(o.said) << name;
      EXPECT_NEAR(o.ppm, ppm, 1.0) << name;
    }
  }
}

// A track that scatters more than a line allows (a model that never found the room) is never
// established: no drift, no jump, whatever its positions do.
TEST(PeakDrift, AScatteredTrackSaysNothing) {
  for (const double noise : {0.3, 2.0, 50.0}) {
    const Outcome o = run({30, noise, 15 * kRate, 64, 40});
    EXPECT_FALSE(o.said) << noise;
    EXPECT_EQ(o.jumps, 0) << noise;
  }
}

// A single position off the line (a model knocked off course for a pass) is no jump, and the
// line goes on.
TEST(PeakDrift, OnePositionOffTheLineIsDropped) {
  PeakDrift drift;
  for (int64_t frame = kPass; frame <= 30 * kRate; frame += kPass) {
    double position = 100.0 + 30.0 * 1e-6 * static_cast<double>(frame);
    if (frame == 20 * kRate) position += 25.0;
    drift.add(frame, std::llround(position), position);
  }
  EXPECT_EQ(drift.jumps(), 0);
  EXPECT_TRUE(drift.drifting());
  EXPECT_EQ(drift.ppm(), 30.0);
}

}  // namespace
