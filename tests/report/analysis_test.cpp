// The analysis on synthetic responses with known answers: delays, polarity, first arrival,
// confidence, decay and reverberation time.
#include "analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "synthetic.h"

namespace lmsview::report {
namespace {

using testing::add_decay;
using testing::add_noise;
using testing::add_pulse;
using testing::silence;
using testing::through_result_file;

TEST(Delay, BandLimitedPulseFoundWithinFiveHundredthsOfASample) {
  struct Case {
    double delay;
    double amplitude;
  };
  const Case cases[] = {{300.0, 0.5},  {300.1, 0.5},  {300.25, -0.5}, {300.5, 0.4},  {300.5, -0.4},
                        {301.73, 0.3}, {302.9, -0.2}, {1234.37, 0.05}, {3500.61, 0.5}, {45.44, -1.0}};
  for (const Case& c : cases) {
    std::vector<float> w = silence();
    add_pulse(w, c.delay, c.amplitude);
    w = through_result_file(w);
    const Analysis a = analyse(w, testing::kRate);
    SCOPED_TRACE(::testing::Message() << "delay " << c.delay << ", amplitude " << c.amplitude);
    EXPECT_LE(std::fabs(static_cast<double>(a.peak.index) - c.delay), 0.5 + 1e-9);
    EXPECT_NEAR(a.sub.position, c.delay, 0.05);
    EXPECT_NEAR(a.sub.value, c.amplitude, std::fabs(c.amplitude) * 0.02);
    EXPECT_EQ(a.peak.value < 0.0f, c.amplitude < 0.0);
    // A single pulse: its first arrival is its own main lobe, never a side lobe before it.
    EXPECT_GE(static_cast<double>(a.first_arrival), std::floor(c.delay));
    EXPECT_LE(a.first_arrival, a.peak.index);
  }
}

TEST(Delay, SingleTapIsItsOwnSubSamplePosition) {
  // What the programs measure on a pure delay: one tap, nothing between taps.
  for (const int64_t tap : {0, 1, 296, 3999}) {
    std::vector<float> w = silence();
    w[static_cast<size_t>(tap)] = -0.5f;
    const Analysis a = analyse(through_result_file(w), testing::kRate);
    EXPECT_EQ(a.peak.index, tap);
    EXPECT_NEAR(a.sub.position, static_cast<double>(tap), 1e-6);
    EXPECT_NEAR(a.sub.value, -0.5, 1e-6);
    EXPECT_EQ(a.first_arrival, tap);
  }
}

TEST(Delay, EqualMagnitudesGiveTheLowestIndexAsTheWindowDoes) {
  std::vector<float> w = silence();
  w[700] = -0.25f;
  w[500] = 0.25f;
  w[900] = 0.25f;
  EXPECT_EQ(find_peak(w).index, 500);
}

TEST(FirstArrival, DirectSoundBeforeAStrongerReflection) {
  struct Case {
    double direct;           // amplitude of the direct sound at tap 400
    double reflection;       // amplitude of the reflection at tap 480
    int64_t first_arrival;   // expected
    int64_t start;           // expected: the ISO start, within 20 dB (squared) of the peak
  };
  // The band-limited pulse's first side lobes lie 19.2 and 19.6 dB under its main lobe: inside
  // the 20 dB of the start, outside the 12 dB of the first arrival.
  const Case cases[] = {
      {0.2, -0.5, 400, 400},   // direct 8 dB below: it is the first arrival
      {-0.3, 0.5, 400, 400},   // 4.4 dB below, opposite sign
      {0.1, 0.5, 480, 400},    // 14 dB below: not the first arrival, but the sums start there
      {0.5, 0.25, 400, 398},   // the direct sound is the peak; its side lobes start the sums
  };
  for (const Case& c : cases) {
    std::vector<float> w = silence();
    add_pulse(w, 400.0, c.direct);
    add_pulse(w, 480.0, c.reflection);
    add_noise(w, 1e-4, 7);
    const Analysis a = analyse(through_result_file(w), testing::kRate);
    SCOPED_TRACE(::testing::Message() << "direct " << c.direct << ", reflection " << c.reflection);
    const bool reflection_is_peak = std::fabs(c.reflection) > std::fabs(c.direct);
    EXPECT_EQ(a.peak.index, reflection_is_peak ? 480 : 400);
    EXPECT_EQ(a.peak.value < 0.0f, (reflection_is_peak ? c.reflection : c.direct) < 0.0);
    EXPECT_EQ(a.first_arrival, c.first_arrival);
    EXPECT_EQ(a.start, c.start);
    EXPECT_EQ(a.decay.start, c.start);
  }
}

TEST(Confidence, PeakOverNoiseAndNextArrival) {
  std::vector<float> w = silence();
  add_noise(w, 1e-3, 11);
  add_pulse(w, 500.0, 0.5);
  add_pulse(w, 525.0, -0.25);
  const Analysis a = analyse(through_result_file(w), testing::kRate);
  EXPECT_TRUE(a.noise.before_arrival);
  EXPECT_EQ(a.noise.begin, 0);
  // Up to 2 ms (16 taps) before the start: the pulse's side lobes two taps ahead of it lie
  // 19.7 dB under its top and start the sums.
  EXPECT_EQ(a.start, 498);
  EXPECT_EQ(a.noise.count, 498 - taps_at(kArrivalGuardSeconds, testing::kRate));
  EXPECT_NEAR(amplitude_db(0.5 / a.noise.rms), amplitude_db(0.5 / 1e-3), 0.5);
  EXPECT_EQ(a.next.index, 525);
  EXPECT_NEAR(amplitude_db(std::fabs(a.peak.value / a.next.value)), 6.02, 0.1);
}

TEST(Confidence, EarlyArrivalMeasuresTheNoiseInTheTail) {
  std::vector<float> w = silence();
  add_noise(w, 1e-3, 12);
  add_pulse(w, 50.0, 0.5);
  const Analysis a = analyse(through_result_file(w), testing::kRate);
  EXPECT_FALSE(a.noise.before_arrival);
  EXPECT_EQ(a.noise.begin, lmsview::N - 400);  // the last 50 ms
  EXPECT_NEAR(a.noise.rms, 1e-3, 1e-4);
  // Nothing but noise and the pulse's own ringing beyond 1 ms: the next peak is far below.
  EXPECT_GT(amplitude_db(0.5 / std::fabs(a.next.value)), 30.0);
}

TEST(Reverberation, KnownDecayRecoveredWithinFivePercent) {
  struct Case {
    double rt_s;
    double noise_db;  // re the decay's starting level
    unsigned seed;
  };
  const Case cases[] = {{0.15, -75, 1}, {0.3, -75, 2}, {0.3, -60, 3}, {0.4, -80, 4}, {0.25, -90, 5}};
  for (const Case& c : cases) {
    std::vector<float> w = silence();
    constexpr double kLevel = 0.1;
    add_decay(w, 256, kLevel, c.rt_s, c.seed);
    add_noise(w, kLevel * std::pow(10.0, c.noise_db / 20.0), c.seed + 100);
    const Analysis a = analyse(through_result_file(w), testing::kRate);
    SCOPED_TRACE(::testing::Message() << "RT " << c.rt_s << " s, noise " << c.noise_db << " dB");
    ASSERT_TRUE(a.decay.t20.has_value()) << "decay range " << a.decay.decay_range_db;
    ASSERT_TRUE(a.decay.t30.has_value()) << "decay range " << a.decay.decay_range_db;
    EXPECT_NEAR(a.decay.t20->rt_s, c.rt_s, 0.05 * c.rt_s);
    EXPECT_NEAR(a.decay.t30->rt_s, c.rt_s, 0.05 * c.rt_s);
  }
}

TEST(Reverberation, DecayWithDirectSoundAndReflections) {
  // Like a room: a strong direct sound, early reflections, then the diffuse decay.
  std::vector<float> w = silence();
  add_pulse(w, 300.0, 0.5);
  add_pulse(w, 340.0, 0.25);
  add_pulse(w, 390.0, -0.18);
  add_decay(w, 310, 0.05, 0.35, 21);
  add_noise(w, 2e-6, 22);
  const Analysis a = analyse(through_result_file(w), testing::kRate);
  ASSERT_TRUE(a.decay.t30.has_value()) << "decay range " << a.decay.decay_range_db;
  EXPECT_NEAR(a.decay.t30->rt_s, 0.35, 0.05 * 0.35);
}

TEST(Reverberation, SmallRoomTailAndWholeRoom) {
  // tools/rooms/small-room: a diffuse tail built to fall 60 dB in 0.3 s under a direct sound
  // and early reflections that carry most of the energy.
  std::ifstream in(LMSVIEW_ROOMS "/small-room");
  ASSERT_TRUE(in) << LMSVIEW_ROOMS "/small-room";
  std::vector<float> room = silence();
  std::vector<float> tail = silence();
  size_t i = 256;  // the virtual room's loop delay
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const float v = std::stof(line);
    room.at(i) = v;
    tail.at(i) = std::fabs(v) < 0.05f ? v : 0.0f;  // without direct sound and reflections
    ++i;
  }
  const Analysis t = analyse(through_result_file(tail), testing::kRate);
  ASSERT_TRUE(t.decay.t30.has_value());
  EXPECT_NEAR(t.decay.t30->rt_s, 0.3, 0.05 * 0.3);
  // With the direct sound the curve falls faster at first: T30 comes out shorter.
  const Analysis r = analyse(through_result_file(room), testing::kRate);
  ASSERT_TRUE(r.decay.t30.has_value());
  EXPECT_LT(r.decay.t30->rt_s, 0.27);
  EXPECT_EQ(r.peak.index, 256 + 20);
}

TEST(Reverberation, TooLittleDecayRangeGivesNoEstimate) {
  struct Case {
    const char* what;
    double rt_s;
    double noise_db;
    int64_t length;        // taps of decay before it stops
    bool t20;              // a T20 is expected (never a T30 here)
  };
  const Case cases[] = {
      {"noise 30 dB under the start", 0.3, -30, 1 << 30, false},
      {"a long decay that the 0.5 s of taps cuts short", 2.0, -200, 1 << 30, false},
      {"a decay that stops after 40 ms", 1.0, -200, 320, false},
      {"noise 48 dB under the start: T20 but no T30", 0.2, -48, 1 << 30, true},
  };
  for (const Case& c : cases) {
    std::vector<float> w = silence();
    add_decay(w, 200, 0.1, c.rt_s, 31, c.length);
    if (c.noise_db > -200) add_noise(w, 0.1 * std::pow(10.0, c.noise_db / 20.0), 32);
    const Analysis a = analyse(through_result_file(w), testing::kRate);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(a.decay.t20.has_value(), c.t20) << "decay range " << a.decay.decay_range_db;
    EXPECT_FALSE(a.decay.t30.has_value()) << "decay range " << a.decay.decay_range_db;
    EXPECT_LT(a.decay.decay_range_db, 35.0 + kFitClearanceDb);
  }
}

TEST(Reverberation, PureDelayHasNoDecay) {
  std::vector<float> w = silence();
  w[296] = 0.5f;
  const Analysis a = analyse(through_result_file(w), testing::kRate);
  EXPECT_EQ(a.decay.decay_range_db, 0.0);
  EXPECT_FALSE(a.decay.t20.has_value());
}

TEST(Degenerate, AllZeroTapsGiveNoFigures) {
  const Analysis a = analyse(silence(), testing::kRate);
  EXPECT_EQ(a.peak.index, 0);
  EXPECT_EQ(a.peak.value, 0.0f);
  EXPECT_EQ(a.sub.position, 0.0);
  EXPECT_EQ(a.next.index, -1);
  EXPECT_FALSE(a.decay.t20.has_value());
  EXPECT_TRUE(a.decay.edc_db.empty());
}

}  // namespace
}  // namespace lmsview::report
