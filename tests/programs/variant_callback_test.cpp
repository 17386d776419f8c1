// One program's audio callback driven directly, as PortAudio would drive it, in a closed loop
// with a small synthetic path. Built once per program variant; each run leaves a trace of every
// output sample and the final display copy so that variants can be compared bit for bit. The
// programs with the step in their own callback are also compared, frame by frame and bit for
// bit, with an independent model of the step (program_step_reference.h); the routine libraries
// have theirs in tests/tamrix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "display_share.h"
#include "measurement.h"

#ifdef LMSVIEW_TEST_STEP3
#include <tamrix3.h>
#endif
#ifndef LMSVIEW_TEST_ROUTINE
#include "program_step_reference.h"
#endif

namespace {

using lmsview::N;
using lmsview::program_variant;

int16_t frame(int16_t mic) {
  int16_t out = 0x5555;  // a stale buffer
  EXPECT_EQ(program_variant.callback(&mic, &out, 1, nullptr, 0, nullptr), paContinue);
  return out;
}

// The microphone hears half the loudspeaker seven frames late, plus a little deterministic hum.
class Loop {
 public:
  int16_t next(int16_t played) {
    sent_.push_front(played);
    sent_.pop_back();
    ++t_;
    return static_cast<int16_t>(sent_[7] / 2 + static_cast<int>(t_ * 7919 % 61) - 30);
  }

 private:
  std::deque<int16_t> sent_ = std::deque<int16_t>(16, 0);
  int64_t t_ = 0;
};

// The whole run of one stream from program load: 12 s of frames in the closed loop, with a
// stretch in the middle during which the main thread holds the display flag.
class ClosedLoopRun {
 public:
  // One frame through the program's callback (and the reference model, where it applies).
  // False at the first frame where the program and the model part.
  ::testing::AssertionResult next() {
    const int16_t out = frame(mic_);
    outputs.push_back(out);
#ifndef LMSVIEW_TEST_ROUTINE
    const int16_t expected = reference_.frame(mic_);
    if (out != expected) {
      return ::testing::AssertionFailure()
             << "output sample " << out << ", the model plays " << expected << " (frame "
             << outputs.size() << ")";
    }
    if (lmsview::disp_lock.load() == 0 &&
        std::memcmp(lmsview::w_disp, reference_.coefficients(), sizeof lmsview::w_disp) != 0) {
      int64_t k = 0;
      const float* model = reference_.coefficients();
      while (std::memcmp(&lmsview::w_disp[k], &model[k], sizeof(float)) == 0) ++k;
      return ::testing::AssertionFailure()
             << "coefficients part from the model at frame " << outputs.size() << ": w[" << k
             << "] = " << lmsview::w_disp[k] << ", the model has " << model[k];
    }
#endif
    mic_ = loop_.next(out);
    return ::testing::AssertionSuccess();
  }

  std::vector<int16_t> outputs;

 private:
  Loop loop_;
  int16_t mic_ = 0;
#ifndef LMSVIEW_TEST_ROUTINE
  program_ref::Step reference_;
#endif
};

TEST(VariantCallback, ClosedLoopRunFromLoad) {
  if (program_variant.reset_model != nullptr) program_variant.reset_model();
  lmsview::disp_lock.store(0);

  // 12 s: the step size settles after about 4 s, the power estimate reaches its fixed point
  // after 36,743 steps.
  constexpr int64_t kFrames = 96000;
  ClosedLoopRun run;
  for (int64_t k = 1; k <= kFrames; ++k) {
    ASSERT_TRUE(run.next());
    if (k == 12000) {
      // While the flag is set the copy stays, but the model goes on adapting and counting.
      lmsview::disp_lock.store(1);
      const std::vector<float> frozen(lmsview::w_disp, lmsview::w_disp + N);
      const int64_t count = lmsview::cb_count;
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(run.next());
      EXPECT_EQ(std::memcmp(frozen.data(), lmsview::w_disp, sizeof lmsview::w_disp), 0);
      EXPECT_EQ(lmsview::cb_count, count + 50);
      lmsview::disp_lock.store(0);
      ASSERT_TRUE(run.next());
      EXPECT_NE(std::memcmp(frozen.data(), lmsview::w_disp, sizeof lmsview::w_disp), 0)
          << "the first clear call refreshes the copy";
    }
  }
  const std::vector<int16_t>& outputs = run.outputs;
  const int64_t calls = static_cast<int64_t>(outputs.size());

#ifdef LMSVIEW_TEST_ROUTINE
  // The routine libraries' generator, from its load value; every call is a step.
  const int16_t first[] = {3276, 3276, -3277, 3276, 3276, 3276, -3277, 3276};
  EXPECT_EQ(lmsview::cb_count, calls);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(outputs[i], first[i]) << "output " << i;
#else
  // The first call only resets the model and plays silence; then the 32-bit generator.
  const int16_t first[] = {0, -3277, -3277, 3276, -3277, 3276, -3277, -3277, -3277};
  EXPECT_EQ(lmsview::cb_count, calls - 1);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(outputs[i], first[i]) << "output " << i;
#endif
  for (size_t i = 1; i < outputs.size(); ++i) {
    ASSERT_TRUE(outputs[i] == 3276 || outputs[i] == -3277) << "output " << i;
  }

  // The path is identified: half the excitation, eight frames after it was sent.
  int64_t peak = 0;
  for (int64_t i = 0; i < N; ++i) {
    if (std::abs(lmsview::w_disp[i]) > std::abs(lmsview::w_disp[peak])) peak = i;
  }
  EXPECT_EQ(peak, 8);
  EXPECT_NEAR(lmsview::w_disp[8], 0.5f, 0.05f);

  if (const char* path = std::getenv("LMSVIEW_TRACE_FILE")) {
    FILE* f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(outputs.data(), sizeof(int16_t), outputs.size(), f);
    std::fwrite(lmsview::w_disp, sizeof(float), N, f);
    std::fclose(f);
  }
}

#ifdef LMSVIEW_TEST_STEP3
// The program must read the library's current w_ptr on every refresh, not a copy of it
// made when the program was loaded.
TEST(VariantCallback, RefreshFollowsTheLibrarysPointer) {
  float* const original = w_ptr;
  ASSERT_EQ(original, &w[0]);
  std::vector<float> elsewhere(N);
  for (int64_t i = 0; i < N; ++i) elsewhere[i] = static_cast<float>(i) * 0.25f;
  w_ptr = elsewhere.data();
  frame(0);
  w_ptr = original;
  EXPECT_EQ(std::memcmp(lmsview::w_disp, elsewhere.data(), sizeof lmsview::w_disp), 0);
  frame(0);
  EXPECT_EQ(std::memcmp(lmsview::w_disp, w, sizeof lmsview::w_disp), 0);
}
#endif

}  // namespace
