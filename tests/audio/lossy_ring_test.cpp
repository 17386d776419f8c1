// The lossy ring (audio/lossy_ring.h) between the audio thread and the main thread:
// - single-threaded: what is written comes out in order; a reader that fell behind by more
//   than the ring holds is told exactly how many frames it lost, and gets the newest ones;
// - two threads (the case ThreadSanitizer watches): a writer of a counting sequence in blocks
//   of varying size, a reader that checks every frame it gets is the next one after the frames
//   it was told it lost: no frame out of order, none duplicated, none silently missing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lossy_ring.h"

namespace lmsview {
namespace {

using Ring = LossyRing<float>;

// Appends block[0..count) as the audio thread does.
void write(Ring& ring, const float* block, int64_t count) {
  ring.write(count, [block](int64_t i) { return block[i]; });
}

TEST(LossyRing, InOrderAndLossesCountedExactly) {
  Ring ring(1000);  // rounds up to 1024
  std::vector<float> block(3000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  write(ring, block.data(), 100);
  std::vector<float> got(4096);
  int64_t lost = -1;
  ASSERT_EQ(ring.read(got.data(), 4096, lost), 100);
  EXPECT_EQ(lost, 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], static_cast<float>(i));
  // Write 1500 more: 1024 fit, the reader lost the 476 oldest.
  write(ring, block.data() + 100, 1500);
  ASSERT_EQ(ring.read(got.data(), 4096, lost), 1024);
  EXPECT_EQ(lost, 476);
  EXPECT_EQ(got[0], 576.0f);
  EXPECT_EQ(got[1023], 1599.0f);
  ASSERT_EQ(ring.read(got.data(), 4096, lost), 0);
  EXPECT_EQ(lost, 0);
}

TEST(LossyRing, TwoThreadsNoFrameOutOfOrderDuplicatedOrSilentlyMissing) {
  constexpr int64_t kFrames = 2'000'000;
  Ring ring(4096);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<float> block(800);  // sizes run from 1 to 736
    int64_t next = 0;
    int64_t size = 1;
    while (next < kFrames) {
      const int64_t n = std::min<int64_t>(size, kFrames - next);
      // Frame values count modulo 2^23, exact in float.
      for (int64_t i = 0; i < n; ++i) block[static_cast<size_t>(i)] = static_cast<float>((next + i) % (1 << 23));
      write(ring, block.data(), n);
      next += n;
      size = size % 700 + 37;
    }
    done.store(true, std::memory_order_release);
  });
  std::vector<float> got(1000);
  int64_t expected = 0, lost_total = 0;
  bool in_order = true;
  for (;;) {
    const bool finished = done.load(std::memory_order_acquire);
    int64_t lost = 0;
    const int64_t n = ring.read(got.data(), 1000, lost);
    expected += lost;
    lost_total += lost;
    for (int64_t i = 0; i < n && in_order; ++i) {
      in_order = got[static_cast<size_t>(i)] == static_cast<float>((expected + i) % (1 << 23));
    }
    expected += n;
    if (!in_order) break;
    if (finished && n == 0 && lost == 0) break;
  }
  writer.join();
  EXPECT_TRUE(in_order) << "a frame came out of order after " << expected;
  EXPECT_EQ(expected, kFrames);
  std::printf("lost %lld of %lld frames to a reader that never waits\n",
              static_cast<long long>(lost_total), static_cast<long long>(kFrames));
}

}  // namespace
}  // namespace lmsview
