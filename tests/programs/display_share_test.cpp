// The display handshake under load: an audio thread refreshing the copy after every "step"
// while the main thread reads it. Every read must see one whole step's coefficients, never a
// copy in progress (ThreadSanitizer builds of this test check the memory model too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "display_share.h"

namespace {

using lmsview::N;

TEST(DisplayShare, ReadsNeverSeeACopyInProgress) {
  std::atomic<bool> done{false};
  std::atomic<int64_t> refreshes{0};
  lmsview::disp_lock.store(0);
  const std::vector<float> zeros(N, 0.0f);
  lmsview::refresh_display(zeros.data());  // a uniform start, whatever ran before

  std::thread audio([&] {
    std::vector<float> w(N);
    for (int64_t step = 1; !done.load(std::memory_order_relaxed); ++step) {
      for (float& v : w) v = static_cast<float>(step);  // every coefficient names its step
      lmsview::refresh_display(w.data());
      refreshes.fetch_add(1, std::memory_order_relaxed);
    }
  });

  int64_t torn = 0, reads = 0;
  float last_seen = 0;
  bool went_backwards = false;
  // Read many times while the audio thread runs many times and gets copies through; on a busy
  // machine either thread may go unscheduled for a while, so the bound is time, not reads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((refreshes.load(std::memory_order_relaxed) < 20000 || last_seen == 0.0f ||
          reads < 1000) &&
         std::chrono::steady_clock::now() < deadline) {
    {
      lmsview::DisplayReadLock reading;
      const float first = lmsview::w_disp[0];
      for (int64_t i = 1; i < N; ++i) torn += lmsview::w_disp[i] != first;
      went_backwards |= first < last_seen;
      last_seen = first;
      ++reads;
    }
    std::this_thread::yield();  // a window for the audio thread, as the 200 ms pass leaves one
  }
  done.store(true);
  audio.join();

  EXPECT_EQ(torn, 0) << "a read mixed two steps";
  EXPECT_FALSE(went_backwards);
  EXPECT_GT(last_seen, 0.0f) << "the audio thread refreshed the copy while the main thread read";
  EXPECT_GT(reads, 10);
}

TEST(DisplayShare, SetFlagSkipsTheRefresh) {
  std::vector<float> w(N, 2.0f);
  lmsview::disp_lock.store(0);
  lmsview::refresh_display(w.data());
  ASSERT_EQ(lmsview::w_disp[N - 1], 2.0f);
  w.assign(N, 3.0f);
  lmsview::disp_lock.store(1);
  lmsview::refresh_display(w.data());
  EXPECT_EQ(lmsview::w_disp[0], 2.0f);
  EXPECT_EQ(lmsview::disp_lock.load(), 1) << "the refresh leaves the main thread's flag alone";
  lmsview::disp_lock.store(0);
  lmsview::refresh_display(w.data());
  EXPECT_EQ(lmsview::w_disp[0], 3.0f);
}

}  // namespace
