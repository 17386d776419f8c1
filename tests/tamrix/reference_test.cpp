// The independent step model that the routine-library tests compare against, checked against the
// step's known values, and the power weight the libraries are built with.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "nlms_reference.h"
#include "nlms_step.h"

namespace {

using nlms_ref::bits;

// The smoother's input weight is 1 - 0.9995 as computed in double, which is not the double
// nearest to 0.0005 (0x3F40624DD2F1A9FC).
TEST(StepReference, PowerWeightIsTheDoubleDifference) {
  EXPECT_EQ(std::bit_cast<uint64_t>(nlms_ref::Scalars::power_weight()), 0x3F40624DD2F1A800u);
  EXPECT_EQ(std::bit_cast<uint64_t>(lmsview::nlms::kPowerWeight), 0x3F40624DD2F1A800u);
}

TEST(StepReference, GeneratorFromItsSeed) {
  nlms_ref::Xorshift64 g;
  const int32_t first_sixteen[16] = {+1, +1, -1, +1, +1, +1, -1, +1, -1, -1, -1, +1, -1, -1, -1, +1};
  EXPECT_EQ(g.next(), first_sixteen[0]);
  EXPECT_EQ(g.state, 0x91065082D42CE709u);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(g.next(), first_sixteen[i]) << "result " << i + 1;
}

TEST(StepReference, ExcitationValues) {
  EXPECT_EQ(bits(nlms_ref::Scalars::excitation(+1)), 0x3DCCCCCDu);
  EXPECT_EQ(bits(nlms_ref::Scalars::excitation(-1)), 0xBDCCCCCDu);
}

// The power estimate decays from 100 toward 0.01 with a time constant of 2000 steps and freezes
// once the remaining decrement is below half an ulp.
TEST(StepReference, PowerEstimateDecayAndFixedPoint) {
  struct Mark {
    int step;
    float value;
  };
  const Mark marks[] = {{1, 99.95000457763672f},
                        {2, 99.90003204345703f},
                        {8000, 1.8395499f},
                        {36743, std::bit_cast<float>(0x3C23DAF2u)}};
  nlms_ref::Scalars s;
  int step = 0;
  float before = s.pow_est;
  for (const Mark& m : marks) {
    for (; step < m.step; ++step) {
      before = s.pow_est;
      s.advance_power(step % 3 ? 0.1f : -0.1f);
    }
    EXPECT_EQ(bits(s.pow_est), bits(m.value)) << "after step " << m.step;
  }
  EXPECT_NE(bits(before), bits(s.pow_est)) << "step 36,743 still changes the estimate";
  for (; step < 40000; ++step) s.advance_power(-0.1f);
  EXPECT_EQ(bits(s.pow_est), 0x3C23DAF2u) << "stays at 0.010000931";
}

TEST(StepReference, FirstStepFactor) {
  nlms_ref::Scalars s;
  s.advance_power(0.1f);
  EXPECT_EQ(bits(s.step_factor(0.5f)), bits(3.0015005e-07f));
}

}  // namespace
