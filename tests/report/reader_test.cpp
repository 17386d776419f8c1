// The reader accepts every result the programs can write, value for value. (What it refuses
// is tested on the real program: tests/report/program_test.cpp.)
#include "result_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "synthetic.h"

namespace lmsview::report {
namespace {

TEST(Reader, ReadsEveryValueTheProgramsWrite) {
  std::vector<float> w = testing::silence();
  testing::add_noise(w, 0.01, 5);
  // Values of every magnitude, as a measurement holds them.
  for (size_t i = 100; i < 400; ++i) w[i] = std::ldexp(w[i], static_cast<int>(i % 80) - 40);
  // Values whose text is exact read back exactly; the extremes of a float are accepted.
  const float exact[] = {0.0f, -0.0f, 0.25f, -1.0f, 1234567.0f, 0.5f, 3.0e38f};
  const float extreme[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                           1e-40f, 12345678.0f};
  for (size_t i = 0; i < std::size(exact); ++i) w[i] = exact[i];
  for (size_t i = 0; i < std::size(extreme); ++i) w[20 + i] = extreme[i];

  const std::string text = testing::result_text(w);
  const ReadResult r = parse_result(text, "x");
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.taps.size(), w.size());
  // The programs write seven significant digits, fewer than a float holds: what is read is a
  // float they would write as the very same text, within half a unit of the seventh digit.
  EXPECT_EQ(testing::result_text(r.taps), text);
  for (size_t i = 0; i < w.size(); ++i) {
    const double bound = std::fabs(static_cast<double>(w[i])) * 5.0000001e-7 + 1e-45;
    ASSERT_LE(std::fabs(static_cast<double>(r.taps[i]) - w[i]), bound) << "tap " << i;
  }
  for (size_t i = 0; i < std::size(exact); ++i) {
    EXPECT_EQ(std::memcmp(&r.taps[i], &exact[i], sizeof(float)), 0) << "tap " << i;
  }
}

}  // namespace
}  // namespace lmsview::report
