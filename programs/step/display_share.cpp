// The display handshake between the audio callback and the main thread.
#include "display_share.h"

#include <cstring>

namespace lmsview {

alignas(kModelAlignment) float w_disp[N];
std::atomic<int64_t> disp_lock{0};
int64_t cb_count = 0;

namespace {
constexpr int64_t kClear = 0;
constexpr int64_t kMainReading = 1;
constexpr int64_t kCopying = 2;
}  // namespace

void refresh_display(const float* w) {
  int64_t expected = kClear;
  if (!disp_lock.compare_exchange_strong(expected, kCopying, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    return;  // the main thread is reading: skip this refresh, the next clear call makes it
  }
  std::memcpy(w_disp, w, sizeof w_disp);
  disp_lock.store(kClear, std::memory_order_release);
}

DisplayReadLock::DisplayReadLock() {
  for (;;) {
    int64_t expected = kClear;
    if (disp_lock.compare_exchange_weak(expected, kMainReading, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return;
    }
    // A copy is in flight; it ends within a microsecond.
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

DisplayReadLock::~DisplayReadLock() { disp_lock.store(kClear, std::memory_order_release); }

}  // namespace lmsview
