// Tests of the direct-form cross-correlation against the real OpenBLAS.
//
// The inputs sit at the very end of a readable page followed by an inaccessible one, so reading
// one element past n faults and the test dies; the output ends in sentinels, so writing past
// maxlag shows.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "vexel.h"

namespace {

constexpr float kSentinel = -777.0f;

// The given values placed so that the last of them ends where a PROT_NONE page begins.
class GuardedArray {
 public:
  explicit GuardedArray(const std::vector<float> &values) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    bytes_ = 2 * page_;
    void *map = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char *>(map);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = reinterpret_cast<float *>(base_ + page_) - values.size();
    if (!values.empty()) std::memcpy(data_, values.data(), values.size() * sizeof(float));
  }
  ~GuardedArray() { munmap(base_, bytes_); }
  GuardedArray(const GuardedArray &) = delete;
  GuardedArray &operator=(const GuardedArray &) = delete;

  const float *data() const { return data_; }

 private:
  size_t page_ = 0;
  size_t bytes_ = 0;
  char *base_ = nullptr;
  float *data_ = nullptr;
};

struct CorCase {
  const char *what;
  std::vector<float> a;
  std::vector<float> b;
  int64_t maxlag;
  std::vector<float> out;  // expected out[0..maxlag]; empty when nothing may be written
};

TEST(Correlation, LagByLagDotProducts) {
  const std::vector<CorCase> cases = {
      {"shrinking overlap, lags past the end", {1, 2, 3, 4}, {0, 1, 2, 3}, 5, {20, 14, 8, 3, 0, 0}},
      {"b is a delayed by two",
       {1, -1, 2, 0.5f, 0, 0, 0, 0},
       {0, 0, 1, -1, 2, 0.5f, 0, 0},
       4,
       {1.5f, -2, 6.25f, -2, 1.5f}},
      {"lag 0 only is the plain dot product", {1, 2, 3}, {4, -5, 6}, 0, {12}},
      {"maxlag exactly n", {2, 3}, {5, 7}, 2, {31, 14, 0}},
      {"autocorrelation", {1, 2, 3}, {1, 2, 3}, 2, {14, 8, 3}},
      {"empty sequences give zeros", {}, {}, 3, {0, 0, 0, 0}},
      {"negative maxlag writes nothing", {1, 2}, {3, 4}, -1, {}},
      {"very negative maxlag writes nothing", {1, 2}, {3, 4}, INT64_MIN, {}},
  };
  for (const CorCase &c : cases) {
    SCOPED_TRACE(c.what);
    const GuardedArray a(c.a);
    const GuardedArray b(c.b);
    const size_t written = c.out.size();
    std::vector<float> out(written + 3, kSentinel);
    vexel_cor(a.data(), b.data(), out.data(), static_cast<int64_t>(c.a.size()), c.maxlag);
    std::vector<float> want = c.out;
    want.resize(written + 3, kSentinel);
    EXPECT_EQ(out, want);
  }
}

// Includes a length whose low 32 bits would read as 2, and lags that push n - j there.
TEST(Correlation, NegativeLengthGivesZeros) {
  const float a[] = {1, 2};
  const float b[] = {3, 4};
  for (const int64_t n : {int64_t{-2}, -(int64_t{1} << 32) + 2, -(int64_t{1} << 32) + 3}) {
    SCOPED_TRACE(n);
    std::vector<float> out(4, kSentinel);
    vexel_cor(a, b, out.data(), n, 2);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, kSentinel}));
  }
}

}  // namespace
