// Tests of the adaptive FIR/LMS kernels on the doubled delay line, against the real OpenBLAS.
//
// The reference is the plainest possible delay line, a deque of the N newest samples, newest
// first. Whatever the doubled buffer does with its write index, its window must read like that
// deque, both halves must stay mirror images, and the filter and the update must act on exactly
// the window the deque holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "vexel.h"

namespace {

// A caller-owned delay line in the start state every caller uses: zeros, given write index.
struct DelayLine {
  explicit DelayLine(int64_t taps, int64_t start_index = 0)
      : n(taps), xbuf(static_cast<size_t>(2 * taps), 0.0f), index(start_index) {}
  int64_t n;
  std::vector<float> xbuf;
  int64_t index;

  float at(int64_t p) const { return xbuf[static_cast<size_t>(p)]; }
  // Position of the newest sample, where the window starts.
  int64_t newest() const { return (index + 1) % n; }
};

// Both results a conforming saxpy may produce for one element: with a fused multiply-add or
// with a rounded product. The update must be one of the two, bit for bit.
bool is_axpy_of(float got, float w, float alpha, float x) {
  return got == std::fma(alpha, x, w) || got == w + alpha * x;
}

TEST(AdaptiveFilter, WorkedExampleWithFourTaps) {
  struct Push {
    float x;
    int64_t index_before;
    std::vector<float> xbuf_after;
    float y;
    int64_t index_after;
  };
  const std::vector<Push> pushes = {
      {1.0f, 0, {1, 0, 0, 0, 1, 0, 0, 0}, 0.5f, 3},
      {2.0f, 3, {1, 0, 0, 2, 1, 0, 0, 2}, 1.25f, 2},
      {3.0f, 2, {1, 0, 3, 2, 1, 0, 3, 2}, 2.0f, 1},
  };
  DelayLine line(4);
  std::vector<float> w = {0.5f, 0.25f, 0.0f, 0.0f};
  for (const Push &p : pushes) {
    SCOPED_TRACE(p.x);
    EXPECT_EQ(line.index, p.index_before);
    EXPECT_EQ(vexel_fir(p.x, line.xbuf.data(), w.data(), line.n, &line.index), p.y);
    EXPECT_EQ(line.xbuf, p.xbuf_after);
    EXPECT_EQ(line.index, p.index_after);
  }

  const std::vector<float> by_age = {3, 2, 1, 0, 3};  // k = 0..4; k = 4 wraps to the newest
  for (int64_t k = 0; k < static_cast<int64_t>(by_age.size()); ++k) {
    EXPECT_EQ(vexel_get_fir_lms_buf(line.xbuf.data(), k, line.n, line.index),
              by_age[static_cast<size_t>(k)])
        << "k = " << k;
  }

  vexel_lms(w.data(), 0.5f, line.xbuf.data(), line.n, line.index);
  EXPECT_EQ(w, (std::vector<float>{2.0f, 1.25f, 0.5f, 0.0f}));
}

TEST(AdaptiveFilter, SingleTapKeepsIndexZeroAndWorksOnTheNewestSample) {
  DelayLine line(1);
  std::vector<float> w = {0.5f};
  for (const float x : {3.0f, -1.5f, 0.25f}) {
    const float w0 = w[0];
    EXPECT_EQ(vexel_fir(x, line.xbuf.data(), w.data(), 1, &line.index), x * w0);
    EXPECT_EQ(line.index, 0);
    EXPECT_EQ(line.xbuf, (std::vector<float>{x, x}));
    vexel_lms(w.data(), 0.5f, line.xbuf.data(), 1, line.index);
    EXPECT_EQ(w[0], w0 + 0.5f * x);
  }
  vexel_put_lms_buf(7.0f, line.xbuf.data(), 1, &line.index);
  EXPECT_EQ(line.index, 0);
  EXPECT_EQ(line.xbuf, (std::vector<float>{7.0f, 7.0f}));
}

// The write index counts down and wraps from 0 to N-1. Each push gets a distinct value so the
// buffer shows where it landed.
TEST(AdaptiveFilter, WriteIndexWrapsDownwardThroughTheLine) {
  for (const int64_t n : {2, 3, 7, 4000}) {
    SCOPED_TRACE(n);
    DelayLine line(n);
    std::vector<float> w(static_cast<size_t>(n), 0.0f);
    // Pushes 1..N+1; push number j stores value j.
    for (int64_t j = 1; j <= n + 1; ++j) {
      const int64_t before = line.index;
      vexel_fir(static_cast<float>(j), line.xbuf.data(), w.data(), n, &line.index);
      ASSERT_EQ(line.at(before), static_cast<float>(j)) << "push " << j;
      ASSERT_EQ(line.at(before + n), static_cast<float>(j)) << "push " << j;
      if (j == 1) {
        EXPECT_EQ(before, 0);
        EXPECT_EQ(line.index, n - 1);
      } else if (j == n) {
        EXPECT_EQ(before, 1);
        EXPECT_EQ(line.index, 0);
      } else if (j == n + 1) {
        EXPECT_EQ(before, 0);
        EXPECT_EQ(line.index, n - 1);
      } else {
        EXPECT_EQ(line.index, before - 1);
      }
    }
  }
}

// Long random runs for several lengths, from several start indices. Two lines are driven in
// lockstep with the same samples, one by vexel_fir (followed by vexel_lms, as a caller adapts)
// and one by vexel_put_lms_buf; after every push both must match the reference deque.
TEST(AdaptiveFilter, RandomPushesMatchAReferenceDelayLine) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  std::uniform_real_distribution<float> step(-0.01f, 0.01f);
  constexpr double kEps = std::numeric_limits<float>::epsilon();

  for (const int64_t n : {1, 2, 3, 7, 64, 4000}) {
    for (const int64_t start : {int64_t{0}, n / 2, n - 1}) {
      SCOPED_TRACE(testing::Message() << "N = " << n << ", start index " << start);
      DelayLine filtered(n, start);
      DelayLine pushed(n, start);
      std::deque<float> reference(static_cast<size_t>(n), 0.0f);  // newest first
      std::vector<float> w(static_cast<size_t>(n));
      for (float &c : w) c = sample(rng);

      const int64_t pushes = 2 * n + 17;  // two full wraps and a ragged end
      for (int64_t j = 0; j < pushes; ++j) {
        const float x = sample(rng);
        reference.push_front(x);
        reference.pop_back();

        const float y = vexel_fir(x, filtered.xbuf.data(), w.data(), n, &filtered.index);
        vexel_put_lms_buf(x, pushed.xbuf.data(), n, &pushed.index);

        ASSERT_EQ(pushed.index, filtered.index) << "push " << j;
        ASSERT_EQ(pushed.xbuf, filtered.xbuf) << "push " << j;
        ASSERT_GE(filtered.index, 0);
        ASSERT_LT(filtered.index, n);

        const int64_t s = filtered.newest();
        double exact = 0.0;
        double magnitude = 0.0;
        for (int64_t k = 0; k < n; ++k) {
          const float ref = reference[static_cast<size_t>(k)];
          ASSERT_EQ(filtered.at(k), filtered.at(k + n)) << "mirror at " << k << ", push " << j;
          ASSERT_EQ(filtered.at(s + k), ref) << "window at age " << k << ", push " << j;
          const float got = vexel_get_fir_lms_buf(filtered.xbuf.data(), k, n, filtered.index);
          ASSERT_EQ(got, ref) << "age " << k << ", push " << j;
          ASSERT_EQ(vexel_get_fir_lms_buf(filtered.xbuf.data(), k + n, n, filtered.index), got);
          ASSERT_EQ(vexel_get_fir_lms_buf(filtered.xbuf.data(), filtered.index, n, k), got);
          const double term = static_cast<double>(ref) * w[static_cast<size_t>(k)];
          exact += term;
          magnitude += std::fabs(term);
        }
        // BLAS may sum in any order; the rounding error of a float sum of N products is bounded
        // by about N * eps times the sum of their magnitudes.
        ASSERT_NEAR(y, exact, static_cast<double>(n) * kEps * magnitude + 1e-30) << "push " << j;

        const float alpha = step(rng);
        const std::vector<float> before = w;
        vexel_lms(w.data(), alpha, filtered.xbuf.data(), n, filtered.index);
        for (int64_t k = 0; k < n; ++k) {
          const auto kk = static_cast<size_t>(k);
          ASSERT_TRUE(is_axpy_of(w[kk], before[kk], alpha, reference[kk]))
              << "tap " << k << ", push " << j << ": " << before[kk] << " + " << alpha << " * "
              << reference[kk] << " gave " << w[kk];
        }
      }
    }
  }
}

TEST(AdaptiveFilter, UnwrittenPartOfTheWindowReadsAsZero) {
  constexpr int64_t n = 7;
  DelayLine line(n);
  for (int64_t pushed = 1; pushed < n; ++pushed) {
    vexel_put_lms_buf(static_cast<float>(pushed), line.xbuf.data(), n, &line.index);
    for (int64_t k = 0; k < n; ++k) {
      const float want = k < pushed ? static_cast<float>(pushed - k) : 0.0f;
      EXPECT_EQ(vexel_get_fir_lms_buf(line.xbuf.data(), k, n, line.index), want)
          << pushed << " pushes, age " << k;
    }
  }
}

// Reading back a past sample uses the first half only: with the upper half spoiled, every age
// still comes from the lower one.
TEST(AdaptiveFilter, ReadBackUsesTheLowerHalf) {
  constexpr int64_t n = 5;
  const std::vector<float> xbuf = {10, 11, 12, 13, 14, -1, -1, -1, -1, -1};
  for (int64_t index = 0; index < n; ++index) {
    for (int64_t k = 0; k < 2 * n; ++k) {
      EXPECT_EQ(vexel_get_fir_lms_buf(xbuf.data(), k, n, index),
                10.0f + static_cast<float>((index + 1 + k) % n))
          << "index " << index << ", age " << k;
    }
  }
}

TEST(AdaptiveFilter, ZeroStepLeavesCoefficientsUnchanged) {
  constexpr int64_t n = 64;
  DelayLine line(n);
  std::vector<float> w(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    w[static_cast<size_t>(k)] = 0.125f * static_cast<float>(k + 1) * (k % 2 ? -1.0f : 1.0f);
    vexel_put_lms_buf(static_cast<float>(k) - 30.5f, line.xbuf.data(), n, &line.index);
  }
  const std::vector<float> before = w;
  vexel_lms(w.data(), 0.0f, line.xbuf.data(), n, line.index);
  EXPECT_EQ(w, before);
}

}  // namespace
