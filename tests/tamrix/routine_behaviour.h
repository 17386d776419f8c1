// Behaviour shared by both routine libraries, run against each in its own test program (their
// exports have the same names). A Library adapter loads the library afresh at construction and
// offers call(x, out, mode), pn_xorshift(), and the delay line and coefficients the step works
// on: the caller's arrays for tamrix2, the exported arrays for tamrix3.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "nlms_reference.h"

namespace routine_behaviour {

constexpr int64_t N = nlms_ref::kTaps;
constexpr float kPlus = 0.1f;   // the excitation +0.1, bit pattern 0x3DCCCCCD
constexpr float kMinus = -0.1f;
// The step factor of the first step from load with input 0.5: the error is 0.5, the power
// estimate has made one step from 100.
constexpr float kFirstAlpha = 3.0015005e-07f;

template <class Library>
class RoutineBehaviour : public ::testing::Test {
 protected:
  std::unique_ptr<Library> lib = std::make_unique<Library>();
  nlms_ref::Twin twin;
  float last_excitation = 0.0f;

  // Runs one step on the library and on the twin; false as soon as anything differs.
  ::testing::AssertionResult step_both(float x, bool compare_arrays = true) {
    float out = std::numeric_limits<float>::quiet_NaN();
    lib->call(x, &out, 0);
    const float expected = twin.step(x);
    last_excitation = expected;
    if (nlms_ref::bits(out) != nlms_ref::bits(expected))
      return ::testing::AssertionFailure() << "excitation " << out << ", expected " << expected;
    if (!compare_arrays) return ::testing::AssertionSuccess();
    if (!nlms_ref::same_bits(lib->xbuf(), twin.xbuf.data(), 2 * N))
      return ::testing::AssertionFailure() << "delay line differs";
    if (!nlms_ref::same_bits(lib->w(), twin.w.data(), N))
      return ::testing::AssertionFailure() << "coefficients differ";
    return ::testing::AssertionSuccess();
  }

  bool all_zero(const float* a, int64_t n) {
    return std::all_of(a, a + n, [](float v) { return nlms_ref::bits(v) == 0; });
  }
};

TYPED_TEST_SUITE_P(RoutineBehaviour);

TYPED_TEST_P(RoutineBehaviour, GeneratorFollowsTheXorshiftSequenceFromItsSeed) {
  const int32_t first_sixteen[16] = {+1, +1, -1, +1, +1, +1, -1, +1, -1, -1, -1, +1, -1, -1, -1, +1};
  for (int i = 0; i < 16; ++i) ASSERT_EQ(this->lib->pn_xorshift(), first_sixteen[i]) << "result " << i + 1;

  nlms_ref::Xorshift64 replica;
  for (int i = 0; i < 16; ++i) replica.next();
  for (int i = 16; i < 1016; ++i) ASSERT_EQ(this->lib->pn_xorshift(), replica.next()) << "result " << i + 1;
}

// From load, with both arrays zero and x = 0.5: the first excitation is +0.1, it lands at
// positions 0 and 4000, only w[0] moves, by alpha * 0.1, and the write index is left at 3999.
TYPED_TEST_P(RoutineBehaviour, FirstStepFromLoad) {
  float out = 0.0f;
  this->lib->call(0.5f, &out, 0);
  EXPECT_EQ(nlms_ref::bits(out), 0x3DCCCCCDu);

  const float* xbuf = this->lib->xbuf();
  const float* w = this->lib->w();
  EXPECT_EQ(xbuf[0], kPlus);
  EXPECT_EQ(xbuf[N], kPlus);
  std::vector<float> rest(xbuf, xbuf + 2 * N);
  rest[0] = rest[N] = 0.0f;
  EXPECT_TRUE(this->all_zero(rest.data(), 2 * N)) << "the sample was stored elsewhere too";

  EXPECT_EQ(w[0], kFirstAlpha * kPlus);
  EXPECT_NEAR(w[0], 3.0015006e-08f, 1e-15f);
  EXPECT_TRUE(this->all_zero(w + 1, N - 1));

  // The index 3999 shows where the next sample goes.
  float second = 0.0f;
  this->lib->call(0.0f, &second, 0);
  EXPECT_EQ(second, kPlus);
  EXPECT_EQ(xbuf[N - 1], second);
  EXPECT_EQ(xbuf[2 * N - 1], second);
}

// w[k] += alpha * window[k]: a 1.0 in the window where w is zero makes that coefficient alpha
// itself, which shows the step factor (and through it the power estimate) exactly.
TYPED_TEST_P(RoutineBehaviour, UnitProbeInTheWindowShowsTheStepFactorExactly) {
  // Before the first push the index is 0, so the oldest sample of the coming window sits at 3999.
  this->lib->xbuf()[N - 1] = 1.0f;
  this->lib->xbuf()[2 * N - 1] = 1.0f;
  float out = 0.0f;
  this->lib->call(0.5f, &out, 0);
  EXPECT_EQ(nlms_ref::bits(this->lib->w()[N - 1]), nlms_ref::bits(kFirstAlpha));
  EXPECT_EQ(this->lib->w()[0], kFirstAlpha * kPlus);
}

// Mode 1 resets; every other value steps.
TYPED_TEST_P(RoutineBehaviour, EveryModeButOneSteps) {
  const int32_t stepping[] = {0, 2, -1, std::numeric_limits<int32_t>::max(),
                              std::numeric_limits<int32_t>::min()};
  for (int32_t mode : stepping) {
    this->lib.reset();
    this->lib = std::make_unique<TypeParam>();
    float out = 0.0f;
    this->lib->call(0.5f, &out, mode);
    EXPECT_EQ(out, kPlus) << "mode " << mode;
    EXPECT_EQ(this->lib->xbuf()[0], kPlus) << "mode " << mode;
    EXPECT_EQ(this->lib->w()[0], kFirstAlpha * kPlus) << "mode " << mode;
  }
}

// A reset empties both arrays and the index but reads no input, writes no output and leaves the
// generator and the power estimate alone.
TYPED_TEST_P(RoutineBehaviour, ResetTouchesOnlyTheArraysAndTheIndex) {
  std::fill_n(this->lib->xbuf(), 2 * N, 0.25f);
  std::fill_n(this->lib->w(), N, -0.5f);
  float out = 7.0f;
  this->lib->call(std::numeric_limits<float>::quiet_NaN(), &out, 1);
  EXPECT_EQ(out, 7.0f);
  EXPECT_TRUE(this->all_zero(this->lib->xbuf(), 2 * N));
  EXPECT_TRUE(this->all_zero(this->lib->w(), N));

  // Still the first generator value and the first power step: the step after this reset is the
  // first step from load.
  this->lib->call(0.5f, &out, 0);
  EXPECT_EQ(out, kPlus);
  EXPECT_EQ(this->lib->xbuf()[0], kPlus);
  EXPECT_EQ(this->lib->w()[0], kFirstAlpha * kPlus);
}

// Midway through a run, one reset and two resets in a row both restart the model from zero with
// the index at 0, while the excitation and the power estimate carry on where they stood.
TYPED_TEST_P(RoutineBehaviour, ResetMidRunRestartsTheModelButNotTheExcitationOrPower) {
  for (int resets : {1, 2}) {
    SCOPED_TRACE(testing::Message() << resets << " reset(s)");
    this->lib.reset();
    this->lib = std::make_unique<TypeParam>();
    this->twin = nlms_ref::Twin{};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);

    for (int n = 0; n < 1234; ++n) ASSERT_TRUE(this->step_both(sample(rng) / 32768.0f, false));
    ASSERT_TRUE(this->step_both(0.0f));  // index now 2765, far from 0

    float out = 7.0f;
    for (int i = 0; i < resets; ++i) this->lib->call(0.0f, &out, 1);
    EXPECT_EQ(out, 7.0f);
    this->twin.reset();

    for (int n = 0; n < 3000; ++n) ASSERT_TRUE(this->step_both(sample(rng) / 32768.0f)) << "step " << n;
  }
}

// pn_xorshift draws from the excitation's own sequence: k calls between the first and the second
// step make the second step send result k + 2.
TYPED_TEST_P(RoutineBehaviour, GeneratorCallsSkipExcitationValues) {
  for (int k : {0, 1, 2, 7}) {
    SCOPED_TRACE(testing::Message() << k << " call(s) between the steps");
    this->lib.reset();
    this->lib = std::make_unique<TypeParam>();
    nlms_ref::Xorshift64 replica;
    std::vector<int32_t> sequence;
    for (int i = 0; i < 16; ++i) sequence.push_back(replica.next());

    float out = 0.0f;
    this->lib->call(0.0f, &out, 0);
    EXPECT_EQ(out, nlms_ref::Scalars::excitation(sequence[0]));
    for (int i = 0; i < k; ++i) EXPECT_EQ(this->lib->pn_xorshift(), sequence[1 + i]);
    this->lib->call(0.0f, &out, 0);
    EXPECT_EQ(out, nlms_ref::Scalars::excitation(sequence[k + 1]));
  }
}

// A long run against the independent twin: every excitation sample, the delay line and the
// coefficients agree bit for bit while the power estimate decays all the way to its fixed point
// (reached after 36,743 steps). The input is a simulated room, two echoes of the excitation plus
// a little noise, rounded to 16-bit samples, so the model really converges. The run opens with
// silence, during which the coefficients must stay zero while everything else advances.
TYPED_TEST_P(RoutineBehaviour, LongRunMatchesTheIndependentModelBitForBit) {
  constexpr int kSilent = 100;
  constexpr int kSteps = 80000;
  std::mt19937 rng(2024);
  std::normal_distribution<double> noise(0.0, 1e-3);
  std::vector<float> sent;

  for (int n = 0; n < kSteps; ++n) {
    float x = 0.0f;
    if (n >= kSilent) {
      auto past = [&](size_t k) { return k < sent.size() ? sent[sent.size() - 1 - k] : 0.0f; };
      // sent.back() is the previous step's excitation; the current one is sent during this step,
      // so a delay of d samples reaches back d - 1 entries.
      const double room = 0.5 * past(2) - 0.25 * past(9) + noise(rng);
      x = static_cast<float>(std::floor(room * 32768.0) / 32768.0);
    }
    const bool full_compare = n < 2 * N || n % 64 == 0 || n == kSteps - 1;
    ASSERT_TRUE(this->step_both(x, full_compare)) << "step " << n + 1;
    sent.push_back(this->last_excitation);
    if (n + 1 == kSilent) {
      ASSERT_TRUE(this->all_zero(this->lib->w(), N)) << "silence moved the coefficients";
    }
  }
  EXPECT_EQ(nlms_ref::bits(this->twin.scalars.pow_est), 0x3C23DAF2u);

  // The model found the room: taps 3 and 10 carry the two echoes.
  const float* w = this->lib->w();
  EXPECT_NEAR(w[3], 0.5f, 0.02f);
  EXPECT_NEAR(w[10], -0.25f, 0.02f);
  EXPECT_NEAR(w[100], 0.0f, 0.02f);
}

REGISTER_TYPED_TEST_SUITE_P(RoutineBehaviour, GeneratorFollowsTheXorshiftSequenceFromItsSeed,
                            FirstStepFromLoad, UnitProbeInTheWindowShowsTheStepFactorExactly,
                            EveryModeButOneSteps, ResetTouchesOnlyTheArraysAndTheIndex,
                            ResetMidRunRestartsTheModelButNotTheExcitationOrPower,
                            GeneratorCallsSkipExcitationValues,
                            LongRunMatchesTheIndependentModelBitForBit);

}  // namespace routine_behaviour
