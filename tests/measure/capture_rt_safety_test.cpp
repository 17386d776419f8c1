// lmsview_measure's audio callback (measure/capture.h) under the real-time watcher of
// tests/rtsafety (rt_watch.h): driven as PortAudio drives it, at several buffer sizes, with and
// without status flags and with no input buffer (after an input underflow), it allocates
// nothing, takes no lock, calls no I/O and does not enter the kernel. A deliberately allocating
// step shows that the watcher works in this executable too.
#include <gtest/gtest.h>

#include <vector>

#include "capture.h"
#include "rt_watch.h"

namespace lmsview::measure {
namespace {

TEST(MeasureCallback, PlaysAndCopiesWithoutAllocatingLockingOrSystemCalls) {
  if (!rtwatch::syscalls_watchable()) {
    std::printf("note: syscall user dispatch not available: only interposed calls are watched\n");
  }
  std::vector<float> x(4800);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  std::vector<float> x2(x.rbegin(), x.rend());
  const float* sets[] = {x.data(), x2.data()};
  // A turn of one period: the set changes inside the callbacks watched.
  CaptureShared shared(sets, 2, static_cast<int64_t>(x.size()), 1, 1 << 16);
  std::vector<float> in(2048, 0.25f), out(2048, 0.0f);
  const struct {
    unsigned long frames;
    PaStreamCallbackFlags flags;
    bool input;
  } cases[] = {
      {1, 0, true},        {64, 0, true},    {256, paInputOverflow, true},
      {1024, 0, false},    {2048, paOutputUnderflow, true}, {333, 0, true},
  };
  // Warm-up: every path once, so that lazy binding and first touches happen outside the watch.
  for (const auto& c : cases) {
    capture_callback(c.input ? in.data() : nullptr, out.data(), c.frames, nullptr, c.flags, &shared);
  }
  int64_t played = 0;
  for (const auto& c : cases) played += static_cast<int64_t>(c.frames);
  int not_continue = 0;
  rtwatch::start();
  for (int round = 0; round < 200; ++round) {
    for (const auto& c : cases) {
      not_continue += capture_callback(c.input ? in.data() : nullptr, out.data(), c.frames, nullptr,
                                       c.flags, &shared) != paContinue;
    }
  }
  const rtwatch::Findings f = rtwatch::stop();
  EXPECT_TRUE(f.clean()) << f.describe();
  EXPECT_EQ(not_continue, 0);
  // And it did its work: the frames are in the ring, the flagged calls counted, the excitation
  // played in phase and in its set (the last call's first sample; a turn is one period).
  EXPECT_EQ(shared.ring.written(), 201 * played);
  const FlagCounts flags = shared.flags.counts();
  EXPECT_EQ(flags.callbacks, 201 * 2);
  EXPECT_EQ(flags.per_kind[kInputOverflow], 201);
  EXPECT_EQ(flags.per_kind[kOutputUnderflow], 201);
  const int64_t before_last = 201 * played - 333;
  const std::vector<float>& set = (before_last / 4800) % 2 == 0 ? x : x2;
  EXPECT_EQ(out[0], set[static_cast<size_t>(before_last % 4800)]);
}

TEST(MeasureCallback, TheWatcherSeesAnAllocationHere) {
  rtwatch::start();
  float* volatile scratch = new float[64];
  delete[] scratch;
  const rtwatch::Findings f = rtwatch::stop();
  EXPECT_GE(f.allocations, 2);
}

}  // namespace
}  // namespace lmsview::measure
