// The real-time rules of the audio callback, checked on a program's own callback (built once per
// program variant): driven directly as PortAudio drives it, one frame per call, after a warm-up,
// it allocates and frees nothing, takes and signals no lock, calls no libc I/O or sleep and does
// not enter the kernel at all (rt_watch.h). Then the watcher itself, on callbacks that break each
// rule on purpose: a watcher that saw nothing would pass every program.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "display_share.h"
#include "measurement.h"
#include "rt_watch.h"

namespace {

// One second of audio: the reset frame, the first steps and every path the step has run before
// the watch starts.
constexpr int64_t kWarmUpFrames = 8000;
constexpr int64_t kWatchedFrames = 40000;  // five seconds

struct DriveResult {
  rtwatch::Findings findings;
  int64_t not_continue = 0;  // calls that did not return paContinue
};

// The microphone hears half of what was played, one frame later. Nothing in the loop but the
// callback can allocate or call out, which the clean case of the watcher test confirms.
DriveResult drive(PaStreamCallback* callback, int64_t warm_up, int64_t watched) {
  DriveResult run;
  int16_t mic = 0;
  int16_t out = 0;
  for (int64_t k = 0; k < warm_up; ++k) {
    run.not_continue += callback(&mic, &out, 1, nullptr, 0, nullptr) != paContinue;
    mic = static_cast<int16_t>(out / 2);
  }
  rtwatch::start();
  for (int64_t k = 0; k < watched; ++k) {
    run.not_continue += callback(&mic, &out, 1, nullptr, 0, nullptr) != paContinue;
    mic = static_cast<int16_t>(out / 2);
  }
  run.findings = rtwatch::stop();
  return run;
}

void note_unwatched_syscalls() {
  if (!rtwatch::syscalls_watchable()) {
    std::printf("note: syscall user dispatch is not available here (Linux 5.11 or later needed); "
                "system calls made other than through the interposed libc functions go unseen\n");
  }
}

// How the main thread stands towards the display copy while the callback runs.
enum class MainThread { kAway, kHoldsTheFlag, kReadsInALoop };

TEST(RealTimeSafety, ProgramCallbackAllocatesLocksAndCallsNothing) {
  note_unwatched_syscalls();
  const struct {
    const char* name;
    MainThread main;
  } cases[] = {
      {"main thread away: the copy runs on every call", MainThread::kAway},
      {"main thread holds the flag: the copy is skipped", MainThread::kHoldsTheFlag},
      {"main thread reads in a loop: copies run and skip", MainThread::kReadsInALoop},
  };
  if (lmsview::program_variant.reset_model != nullptr) lmsview::program_variant.reset_model();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lmsview::disp_lock.store(c.main == MainThread::kHoldsTheFlag ? 1 : 0);
    std::atomic<bool> done{false};
    std::atomic<int64_t> reads{0};
    std::thread reader;
    if (c.main == MainThread::kReadsInALoop) {
      reader = std::thread([&] {
        while (!done.load(std::memory_order_relaxed)) {
          lmsview::DisplayReadLock reading;
          volatile float first = lmsview::w_disp[0];
          (void)first;
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
      // Running before the callback starts. How much the two overlap after that is up to the
      // scheduler on a loaded machine, so it is not a condition of the test.
      while (reads.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    }
    const int64_t count_before = lmsview::cb_count;
    const DriveResult run = drive(lmsview::program_variant.callback, kWarmUpFrames, kWatchedFrames);
    done.store(true);
    if (reader.joinable()) reader.join();
    lmsview::disp_lock.store(0);

    EXPECT_TRUE(run.findings.clean()) << run.findings.describe();
    EXPECT_EQ(run.not_continue, 0);
    // The callback did its work: one step per frame (the blas and ext programs spend their
    // first frame ever on the reset).
    EXPECT_GE(lmsview::cb_count - count_before, kWarmUpFrames + kWatchedFrames - 1);
  }
}

// ---- the watcher, on callbacks that break the rules ------------------------------------

std::FILE* unbuffered_null() {
  static std::FILE* f = [] {
    std::FILE* n = std::fopen("/dev/null", "w");
    if (n != nullptr) std::setvbuf(n, nullptr, _IONBF, 0);
    return n;
  }();
  return f;
}

int clean_callback(const void* in, void* out, unsigned long, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void*) {
  *static_cast<int16_t*>(out) = static_cast<int16_t>(*static_cast<const int16_t*>(in) + 1);
  return paContinue;
}

int callback_with_new(const void*, void* out, unsigned long, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void*) {
  float* volatile scratch = new float[64];  // volatile: the pair may not be optimised away
  *static_cast<int16_t*>(out) = 0;
  delete[] scratch;
  return paContinue;
}

int callback_with_malloc(const void*, void* out, unsigned long, const PaStreamCallbackTimeInfo*,
                         PaStreamCallbackFlags, void*) {
  void* volatile scratch = std::malloc(256);
  *static_cast<int16_t*>(out) = 0;
  std::free(scratch);
  return paContinue;
}

int callback_with_mutex(const void*, void* out, unsigned long, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void*) {
  static std::mutex guard;
  const std::lock_guard<std::mutex> hold(guard);
  *static_cast<int16_t*>(out) = 0;
  return paContinue;
}

int callback_with_signal(const void*, void* out, unsigned long, const PaStreamCallbackTimeInfo*,
                         PaStreamCallbackFlags, void*) {
  static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  pthread_cond_signal(&wake);
  *static_cast<int16_t*>(out) = 0;
  return paContinue;
}

int callback_with_fprintf(const void*, void* out, unsigned long, const PaStreamCallbackTimeInfo*,
                          PaStreamCallbackFlags, void*) {
  std::fprintf(unbuffered_null(), "frame\n");
  *static_cast<int16_t*>(out) = 0;
  return paContinue;
}

// fputc is not interposed: libc writes through its internal write, which only the system-call
// trap sees.
int callback_with_fputc(const void*, void* out, unsigned long, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void*) {
  std::fputc('x', unbuffered_null());
  *static_cast<int16_t*>(out) = 0;
  return paContinue;
}

int callback_with_sleep(const void*, void* out, unsigned long, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void*) {
  usleep(1);
  *static_cast<int16_t*>(out) = 0;
  return paContinue;
}

TEST(RealTimeSafety, WatcherReportsEachBrokenRule) {
  note_unwatched_syscalls();
  ASSERT_NE(unbuffered_null(), nullptr);
  using rtwatch::Findings;
  const struct {
    const char* name;
    PaStreamCallback* callback;
    int64_t Findings::*must_count;  // null: the callback is clean
    bool needs_syscall_trap;
  } cases[] = {
      {"clean", clean_callback, nullptr, false},
      {"operator new[] and delete[]", callback_with_new, &Findings::allocations, false},
      {"malloc and free", callback_with_malloc, &Findings::allocations, false},
      {"std::mutex", callback_with_mutex, &Findings::locks, false},
      {"pthread_cond_signal", callback_with_signal, &Findings::locks, false},
      {"fprintf", callback_with_fprintf, &Findings::libc_io, false},
      {"usleep", callback_with_sleep, &Findings::libc_io, false},
      {"fputc, a write inside libc", callback_with_fputc, &Findings::syscalls, true},
      {"usleep, as a system call", callback_with_sleep, &Findings::syscalls, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_syscall_trap && !rtwatch::syscalls_watchable()) continue;
    const DriveResult run = drive(c.callback, 10, 100);
    if (c.must_count == nullptr) {
      EXPECT_TRUE(run.findings.clean()) << run.findings.describe();
    } else {
      EXPECT_GE(run.findings.*c.must_count, 100) << run.findings.describe();
      EXPECT_FALSE(run.findings.clean());
    }
  }
}

}  // namespace
