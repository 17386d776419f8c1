// The identification step: its generator, power estimate and reset exactly, the display
// handshake, and that it identifies a known path (with a negative control).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>

#include "identification_step.h"
#include "vexel_model.h"

namespace {

using lmsview::IdentificationStep;
using lmsview::N;
using Step = IdentificationStep<VexelModel>;

// Runs the reset frame and then `steps` frames with the microphone held at `mic`.
void run_frames(Step& s, int64_t steps, int16_t mic = 0) {
  int16_t out = 0;
  if (s.first_call == 1) s.process(&mic, &out);
  for (int64_t i = 0; i < steps; ++i) s.process(&mic, &out);
}

TEST(Excitation, GeneratorStatesAndSignsFromTheSeed) {
  Step s;
  const uint32_t states[] = {0xB81DBBD2u, 0x7975F6F8u, 0xCD8C7C69u, 0x2416A5ACu};
  const int64_t signs[] = {-1, -1, +1, -1, +1, -1, -1, -1, -1, +1, +1, +1, +1, -1, +1, +1};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(s.pn_xorshift32(0), signs[i]) << "result " << i;
    if (i < 4) {
      EXPECT_EQ(s.pn_state, states[i]) << "state " << i;
    }
  }
  // A nonzero seed restarts the sequence; the result comes from the state after one step.
  EXPECT_EQ(s.pn_xorshift32(static_cast<int32_t>(lmsview::kExcitationSeed)), -1);
  EXPECT_EQ(s.pn_state, 0xB81DBBD2u);
}

TEST(Excitation, OutputSamplesAreFloorOfTheScaledExcitation) {
  EXPECT_EQ(lmsview::float_to_output(lmsview::nlms::excitation_from_sign(+1)), 3276);
  EXPECT_EQ(lmsview::float_to_output(lmsview::nlms::excitation_from_sign(-1)), -3277);
  EXPECT_EQ(lmsview::input_to_float(-32768), -1.0f);
  EXPECT_EQ(lmsview::input_to_float(32767), 0.999969482421875f);

  Step s;
  int16_t mic = 0, out = 1234;
  s.process(&mic, &out);
  EXPECT_EQ(out, 0) << "the reset frame plays silence";
  s.process(&mic, &out);
  EXPECT_EQ(out, -3277) << "first excitation sample of the stream";
  for (int i = 0; i < 1000; ++i) {
    s.process(&mic, &out);
    ASSERT_TRUE(out == 3276 || out == -3277) << out;
  }
}

TEST(PowerEstimate, FollowsTheRecursionExactly) {
  EXPECT_EQ(std::bit_cast<uint64_t>(lmsview::nlms::kPowerWeight), 0x3F40624DD2F1A800u);

  struct Case {
    int64_t steps;
    float expected;
  };
  const Case cases[] = {
      {1, 99.95000457763672f},
      {2, 99.90003204345703f},
      {8000, 1.8395499f},
      {36743, std::bit_cast<float>(0x3C23DAF2u)},
  };
  Step s;
  int64_t done = 0;
  for (const Case& c : cases) {
    run_frames(s, c.steps - done);
    done = c.steps;
    EXPECT_EQ(s.pow_est, c.expected) << "after " << c.steps << " steps";
  }
  run_frames(s, 5000);
  EXPECT_EQ(std::bit_cast<uint32_t>(s.pow_est), 0x3C23DAF2u) << "the fixed point holds";

  Step one_short;
  run_frames(one_short, 36742);
  EXPECT_NE(std::bit_cast<uint32_t>(one_short.pow_est), 0x3C23DAF2u);
}

TEST(Reset, FirstFrameClearsTheModelAndNothingElse) {
  Step s;
  for (float& v : s.kernels.xbuf) v = 0.25f;
  for (float& v : s.kernels.w) v = -0.5f;
  lmsview::cb_count = 0;

  int16_t mic = 1000, out = 77;
  EXPECT_FALSE(s.process(&mic, &out));
  for (float v : s.kernels.xbuf) ASSERT_EQ(v, 0.0f);
  for (float v : s.kernels.w) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(s.first_call, 0);
  EXPECT_EQ(s.pn_state, lmsview::kExcitationSeed) << "the generator is not stepped";
  EXPECT_EQ(s.pow_est, 100.0f);
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(lmsview::cb_count, 0);

  for (int k = 1; k <= 5; ++k) {
    EXPECT_TRUE(s.process(&mic, &out));
    EXPECT_EQ(lmsview::cb_count, k) << "k calls of the stream count k - 1 steps";
  }
}

TEST(DisplayHandshake, LockedFlagFreezesTheCopyButNotTheModel) {
  Step s;
  lmsview::disp_lock.store(0);
  run_frames(s, 20000, 3000);
  const int64_t count_before = lmsview::cb_count;
  ASSERT_EQ(std::memcmp(lmsview::w_disp, s.kernels.w.data(), sizeof lmsview::w_disp), 0);

  std::vector<float> frozen(lmsview::w_disp, lmsview::w_disp + N);
  const std::vector<float> w_before = s.kernels.w;
  lmsview::disp_lock.store(1);
  run_frames(s, 100, 3000);
  EXPECT_EQ(std::memcmp(lmsview::w_disp, frozen.data(), sizeof lmsview::w_disp), 0);
  EXPECT_NE(s.kernels.w, w_before) << "the model keeps adapting";
  EXPECT_EQ(lmsview::cb_count, count_before + 100) << "and counting";

  lmsview::disp_lock.store(0);
  run_frames(s, 1, 3000);
  EXPECT_EQ(std::memcmp(lmsview::w_disp, s.kernels.w.data(), sizeof lmsview::w_disp), 0)
      << "the first clear call copies the current model";
}

// A synthetic path: the microphone hears the excitation through a few taps, in int16.
struct Path {
  std::vector<std::pair<int, double>> taps;  // (delay in frames, gain)
};

double misalignment_db(const std::vector<float>& w, const std::vector<double>& h) {
  double err = 0, ref = 0;
  for (int64_t i = 0; i < N; ++i) {
    err += (w[i] - h[i]) * (w[i] - h[i]);
    ref += h[i] * h[i];
  }
  return 10 * std::log10(err / ref);
}

TEST(Identification, FindsKnownPathsAndNothingInNoise) {
  // noise: rms of white Gaussian noise added at the microphone. With it the fixed step settles
  // at a floor: normalised step mu N = 0.24, so the misalignment is about
  // 10 log10(0.24 / (2 - 0.24) * noise^2 / (gain^2 0.01)) = -26.7 dB for the noisy case below.
  struct Case {
    const char* name;
    Path path;
    int64_t peak;
    double noise;
    double max_misalignment_db;
  };
  const Case cases[] = {
      {"direct", {{{0, 0.5}}}, 0, 0.0, -25.0},
      {"pure delay", {{{266, 0.8}}}, 266, 0.0, -25.0},
      {"late strong reflection", {{{40, 0.3}, {700, -0.6}, {701, 0.2}}}, 700, 0.0, -25.0},
      {"longest delay the model holds", {{{3998, 0.5}}}, 3998, 0.0, -25.0},
      {"pure delay in noise 18 dB under the echo", {{{266, 0.8}}}, 266, 0.01, -22.0},
  };
  constexpr int64_t kSeconds = 12;
  for (const Case& c : cases) {
    Step s;
    std::vector<double> h(N);
    for (auto [delay, gain] : c.path.taps) h[delay] = gain;
    std::deque<double> sent(N, 0.0);  // excitation as played, newest first
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, c.noise > 0 ? c.noise : 1.0);
    int16_t mic = 0, out = 0;
    s.process(&mic, &out);
    for (int64_t t = 0; t < kSeconds * 8000; ++t) {
      s.process(&mic, &out);
      sent.push_front(static_cast<double>(out) / 32768.0);
      sent.pop_back();
      // The microphone sample of the next frame hears this frame's output and the older ones.
      double d = c.noise > 0 ? noise(rng) : 0.0;
      for (auto [delay, gain] : c.path.taps) d += gain * sent[delay];
      mic = static_cast<int16_t>(std::lround(d * 32768.0));
    }
    // The frame's output reaches the microphone one frame later: every tap moves by one.
    std::vector<double> expected(N);
    for (int64_t i = 1; i < N; ++i) expected[i] = h[i - 1];
    int64_t peak = 0;
    for (int64_t i = 0; i < N; ++i)
      if (std::fabs(s.kernels.w[i]) > std::fabs(s.kernels.w[peak])) peak = i;
    EXPECT_EQ(peak, c.peak + 1) << c.name;
    EXPECT_LT(misalignment_db(s.kernels.w, expected), c.max_misalignment_db) << c.name;
  }
}

TEST(Identification, UncorrelatedMicrophoneLeavesNoPeak) {
  Step s;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.05);
  int16_t mic = 0, out = 0;
  for (int64_t t = 0; t < 12 * 8000; ++t) {
    s.process(&mic, &out);
    mic = static_cast<int16_t>(std::lround(noise(rng) * 32768.0));
  }
  float largest = 0;
  for (float v : s.kernels.w) largest = std::max(largest, std::fabs(v));
  EXPECT_LT(largest, 0.05f);
}

}  // namespace
