// Tests of the unit-stride level-1 wrappers and the BLAS thread control, against the real
// OpenBLAS. Arrays are longer than the length handed over and end in sentinels, so a wrapper that
// passes the wrong length, swaps its arrays or writes the wrong one shows up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vexel.h"

namespace {

constexpr float kSentinel = -777.0f;

// A length of zero or less does nothing, as BLAS defines it. The int64 lengths include negative
// ones whose low 32 bits alone would read as 1 or 2: they must not reach a 32-bit BLAS as such.
TEST(VectorWrappers, NonPositiveLengthReadsAndWritesNothing) {
  for (const int64_t n : {int64_t{0}, int64_t{-1}, -(int64_t{1} << 32) + 1, INT64_MIN + 2}) {
    SCOPED_TRACE(n);
    std::vector<float> x = {kSentinel, kSentinel};
    std::vector<float> y = {kSentinel, 5.0f};
    const std::vector<float> x0 = x;
    const std::vector<float> y0 = y;

    EXPECT_EQ(vexel_sdot(n, x.data(), y.data()), 0.0f);
    EXPECT_EQ(vexel_sasum(n, x.data()), 0.0f);
    EXPECT_EQ(vexel_snrm2(n, x.data()), 0.0f);
    vexel_sscal(n, 3.0f, x.data());
    vexel_scopy(n, y.data(), x.data());
    vexel_saxpy(n, 2.0f, y.data(), x.data());
    EXPECT_EQ(x, x0);
    EXPECT_EQ(y, y0);
  }
}

TEST(VectorWrappers, SimpleValuesOverTheGivenLengthOnly) {
  const std::vector<float> a = {1.0f, -2.0f, 3.0f, kSentinel};
  const std::vector<float> b = {3.0f, 4.0f, -6.0f, kSentinel};

  EXPECT_EQ(vexel_sdot(3, a.data(), b.data()), -23.0f);
  EXPECT_EQ(vexel_sasum(3, a.data()), 6.0f);
  EXPECT_EQ(vexel_snrm2(2, b.data()), 5.0f);

  std::vector<float> x = a;
  vexel_sscal(3, -2.0f, x.data());
  EXPECT_EQ(x, (std::vector<float>{-2.0f, 4.0f, -6.0f, kSentinel}));

  std::vector<float> y = b;
  vexel_saxpy(3, 0.5f, a.data(), y.data());
  EXPECT_EQ(y, (std::vector<float>{3.5f, 3.0f, -4.5f, kSentinel}));

  std::vector<float> copy(4, 0.0f);
  vexel_scopy(3, a.data(), copy.data());
  EXPECT_EQ(copy, (std::vector<float>{1.0f, -2.0f, 3.0f, 0.0f}));
}

TEST(VectorWrappers, SaxpyWithZeroStepLeavesY) {
  const std::vector<float> x = {1e30f, -3.0f, 0.1f};
  std::vector<float> y = {2.0f, 0.3f, -1e-20f};
  const std::vector<float> y0 = y;
  vexel_saxpy(3, 0.0f, x.data(), y.data());
  EXPECT_EQ(y, y0);
}

TEST(VectorWrappers, NormOfOneElementIsItsMagnitude) {
  for (const float v : {3.0f, -2.5f, 0.0f, 0.1f, -7.0e-3f, 1.0e20f, -3.0e-20f}) {
    EXPECT_EQ(vexel_snrm2(1, &v), std::fabs(v)) << v;
  }
}

TEST(VectorWrappers, CopyThenDotEqualsDotWithItself) {
  std::vector<float> x(1000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
  std::vector<float> y(x.size(), 0.0f);
  const auto n = static_cast<int64_t>(x.size());
  vexel_scopy(n, x.data(), y.data());
  EXPECT_EQ(y, x);
  EXPECT_EQ(vexel_sdot(n, x.data(), y.data()), vexel_sdot(n, x.data(), x.data()));
}

TEST(ThreadControl, SetCountReadsBackAndRestores) {
  const int32_t procs = vexel_get_num_procs();
  ASSERT_GE(procs, 1);
  const int32_t original = vexel_get_num_threads();
  ASSERT_GE(original, 1);
  for (const int32_t count : {1, procs}) {
    vexel_set_num_threads(count);
    EXPECT_EQ(vexel_get_num_threads(), count);
  }
  vexel_set_num_threads(original);
  EXPECT_EQ(vexel_get_num_threads(), original);
}

}  // namespace
