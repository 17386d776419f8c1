// The three variables the audio thread and the main thread share, and the handshake on them.
//
// The callback refreshes the display copy w_disp from the model after every step unless the
// main thread is reading it. disp_lock is the flag that says so:
//   0  clear: the callback may copy;
//   1  set by the main thread for the time it reads w_disp;
//   2  set by the callback for the time one copy runs.
// The callback only ever tries to take the flag and skips the refresh when it cannot, so it
// never waits. The main thread's take may spin for the length of one copy in flight (16 kB, a
// fraction of a microsecond); without that wait a read could overlap the copy's last stores,
// which is a data race in the C++ memory model.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "model.h"

namespace lmsview {

extern float w_disp[N];                  // display copy of the coefficients
extern std::atomic<int64_t> disp_lock;   // see above
extern int64_t cb_count;                 // identification steps performed; audio thread only

// Copies w[0..N-1] into w_disp unless the main thread holds the flag.
// Called from the audio callback.
void refresh_display(const float* w);

// Holds disp_lock set while the main thread reads w_disp. Called from the main thread.
class DisplayReadLock {
 public:
  DisplayReadLock();
  ~DisplayReadLock();
  DisplayReadLock(const DisplayReadLock&) = delete;
  DisplayReadLock& operator=(const DisplayReadLock&) = delete;
};

}  // namespace lmsview
