// korbel against vexel: the descriptor-based kernels must leave the delay line, the write index
// and the coefficients exactly as vexel's kernels leave twin arrays, and must never touch the
// extra last element that the program's arrays carry beyond the 2N and N the filter uses.
#include <korbel.h>
#include <vexel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

constexpr int64_t N = 4000;

// The program's layout: one element more than the filter uses, described as a whole, with the
// descriptors fixed at build time.
alignas(64) float xbuf[2 * N + 1];
alignas(64) float w[N + 1];
constinit const korbel_descriptor xbuf_desc = korbel_describe_floats(xbuf);
constinit const korbel_descriptor w_desc = korbel_describe_floats(w);

std::array<int64_t, 8> words_of(const korbel_descriptor& d) {
  static_assert(sizeof(korbel_descriptor) == 8 * sizeof(int64_t));
  std::array<int64_t, 8> words;
  std::memcpy(words.data(), &d, sizeof d);
  return words;
}

int64_t address(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

// Word by word, as the kernels read them: origin, storage, bytes, element length, dimensions,
// element count, lower bound, upper bound.
TEST(KorbelDescriptor, DescribesTheWholeArrayWordByWord) {
  struct Case {
    const char* name;
    const korbel_descriptor& desc;
    const float* array;
    std::array<int64_t, 6> rest;
  };
  const Case cases[] = {{"xbuf", xbuf_desc, xbuf, {32004, 4, 1, 8001, 0, 8000}},
                        {"w", w_desc, w, {16004, 4, 1, 4001, 0, 4000}}};
  for (const Case& c : cases) {
    const auto words = words_of(c.desc);
    EXPECT_EQ(words[0], address(c.array)) << c.name << " origin";
    EXPECT_EQ(words[1], address(c.array)) << c.name << " storage";
    for (size_t i = 0; i < c.rest.size(); ++i) EXPECT_EQ(words[2 + i], c.rest[i]) << c.name << " word " << 2 + i;
  }
}

class KorbelKernels : public ::testing::Test {
 protected:
  static constexpr uint32_t kUntouched = 0x7FC0BEEFu;  // a quiet NaN nobody computes

  void SetUp() override {
    std::fill_n(xbuf, 2 * N, 0.0f);
    std::fill_n(w, N, 0.0f);
    xbuf[2 * N] = std::bit_cast<float>(kUntouched);
    w[N] = std::bit_cast<float>(kUntouched);
  }

  bool last_elements_untouched() const {
    return std::bit_cast<uint32_t>(xbuf[2 * N]) == kUntouched && std::bit_cast<uint32_t>(w[N]) == kUntouched;
  }

  alignas(64) float twin_xbuf[2 * N] = {};
  alignas(64) float twin_w[N] = {};
};

// An NLMS-style run: push, filter, adapt with a step factor from the error, over several wraps of
// the delay line, comparing every output and the state after every step.
TEST_F(KorbelKernels, SameResultsAsVexelOnIdenticalArrays) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  int64_t index = 0;
  int64_t twin_index = 0;
  for (int n = 0; n < 3 * N + 17; ++n) {
    const float x = sample(rng);
    const float d = sample(rng);
    const float y = KORBEL_FIR(x, &xbuf_desc, &w_desc, N, &index);
    const float twin_y = vexel_fir(x, twin_xbuf, twin_w, N, &twin_index);
    ASSERT_EQ(std::bit_cast<uint32_t>(y), std::bit_cast<uint32_t>(twin_y)) << "step " << n;
    ASSERT_EQ(index, twin_index) << "step " << n;

    const float alpha = 1e-4f * (d - y);
    KORBEL_LMS(&w_desc, alpha, &xbuf_desc, N, index);
    vexel_lms(twin_w, alpha, twin_xbuf, N, twin_index);
    ASSERT_EQ(std::memcmp(xbuf, twin_xbuf, sizeof twin_xbuf), 0) << "delay line, step " << n;
    ASSERT_EQ(std::memcmp(w, twin_w, sizeof twin_w), 0) << "coefficients, step " << n;
    ASSERT_TRUE(last_elements_untouched()) << "step " << n;
  }
  EXPECT_NE(w[0], 0.0f);  // the run really adapted
}

}  // namespace
