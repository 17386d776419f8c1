// korbel against vexel: the descriptor-based kernels must leave the delay line, the write index
// and the coefficients exactly as vexel's kernels leave twin arrays, working on the storage the
// descriptors describe and on no element outside it: not the extra last element that the
// program's arrays carry beyond the 2N and N the filter uses, and not the element a descriptor's
// origin word addresses when the array is not indexed from 0.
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

// Where the kernels must work, for one pair of descriptors of the arrays above: the storage each
// describes (2N and N floats) and the one element of each array that lies outside it, which the
// kernels must leave alone.
struct Layout {
  const char* name;
  korbel_descriptor xbuf_desc, w_desc;
  float* xbuf_storage;
  float* w_storage;
  float* xbuf_outside;
  float* w_outside;
};

// Descriptor of count floats stored from first, indexed from lower_bound: the element with index
// 0, which the origin word addresses, then lies elsewhere than the first stored one.
korbel_descriptor describe_from(float* first, int64_t count, int64_t lower_bound) {
  constexpr int64_t kLength = sizeof(float);
  const intptr_t origin = reinterpret_cast<intptr_t>(first) - lower_bound * kLength;
  return korbel_descriptor{reinterpret_cast<void*>(origin), first, count * kLength, kLength, 1,
                           count, lower_bound, lower_bound + count - 1};
}

// An NLMS-style run: push, filter, adapt with a step factor from the error, over several wraps of
// the delay line, comparing every output and the state after every step with vexel's kernels on
// twin arrays. Two layouts: the program's descriptors (lower bound 0, the last element unused),
// and arrays indexed from 1, whose origin word is one element before the storage (the first
// element unused): a library that took the origin for the storage would shift everything by one.
TEST(KorbelKernels, SameResultsAsVexelOnTheDescribedStorage) {
  constexpr uint32_t kUntouched = 0x7FC0BEEFu;  // a quiet NaN nobody computes
  const Layout layouts[] = {
      {"program's descriptors, lower bound 0", xbuf_desc, w_desc, xbuf, w, &xbuf[2 * N], &w[N]},
      {"indexed from 1, origin before the storage", describe_from(&xbuf[1], 2 * N, 1),
       describe_from(&w[1], N, 1), &xbuf[1], &w[1], &xbuf[0], &w[0]},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    std::fill(std::begin(xbuf), std::end(xbuf), 0.0f);
    std::fill(std::begin(w), std::end(w), 0.0f);
    *l.xbuf_outside = std::bit_cast<float>(kUntouched);
    *l.w_outside = std::bit_cast<float>(kUntouched);
    alignas(64) static float twin_xbuf[2 * N];
    alignas(64) static float twin_w[N];
    std::fill_n(twin_xbuf, 2 * N, 0.0f);
    std::fill_n(twin_w, N, 0.0f);

    std::mt19937 rng(99);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    int64_t index = 0;
    int64_t twin_index = 0;
    for (int n = 0; n < 3 * N + 17; ++n) {
      const float x = sample(rng);
      const float d = sample(rng);
      const float y = KORBEL_FIR(x, &l.xbuf_desc, &l.w_desc, N, &index);
      const float twin_y = vexel_fir(x, twin_xbuf, twin_w, N, &twin_index);
      ASSERT_EQ(std::bit_cast<uint32_t>(y), std::bit_cast<uint32_t>(twin_y)) << "step " << n;
      ASSERT_EQ(index, twin_index) << "step " << n;

      const float alpha = 1e-4f * (d - y);
      KORBEL_LMS(&l.w_desc, alpha, &l.xbuf_desc, N, index);
      vexel_lms(twin_w, alpha, twin_xbuf, N, twin_index);
      ASSERT_EQ(std::memcmp(l.xbuf_storage, twin_xbuf, sizeof twin_xbuf), 0)
          << "delay line, step " << n;
      ASSERT_EQ(std::memcmp(l.w_storage, twin_w, sizeof twin_w), 0) << "coefficients, step " << n;
      ASSERT_EQ(std::bit_cast<uint32_t>(*l.xbuf_outside), kUntouched) << "step " << n;
      ASSERT_EQ(std::bit_cast<uint32_t>(*l.w_outside), kUntouched) << "step " << n;
    }
    EXPECT_NE(l.w_storage[0], 0.0f);  // the run really adapted
  }
}

}  // namespace
