// The audio callback: see capture.h.
#include "capture.h"

#include <algorithm>

namespace lmsview::measure {

int capture_callback(const void* input, void* output, unsigned long frames,
                     const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags,
                     void* user) {
  auto* shared = static_cast<CaptureShared*>(user);
  const int64_t n = static_cast<int64_t>(frames);
  const int64_t before = shared->taken.load(std::memory_order_relaxed);
  shared->flags.note(before, flags);
  // x: the excitation played this callback.
  auto* out = static_cast<float*>(output);
  int64_t phase = shared->phase;
  int64_t turn = shared->turn;
  int set = shared->set;
  const float* x = shared->x[set];
  const int64_t play = shared->play_frames < 0 ? n : std::clamp<int64_t>(shared->play_frames - before, 0, n);
  for (int64_t i = 0; i < n; ++i) {
    out[i] = i < play ? x[phase] : 0.0f;
    if (++phase == shared->period) {
      phase = 0;
      if (++turn == shared->turn_periods) {
        turn = 0;
        if (++set == shared->sets) set = 0;
        x = shared->x[set];
      }
    }
  }
  shared->phase = phase;
  shared->turn = turn;
  shared->set = set;
  // d: the microphone. PortAudio passes no input buffer after an input underflow: silence.
  // Past the run's last frame nothing is kept (it would only push out frames not yet read).
  const auto* d = static_cast<const float*>(input);
  const int64_t keep = shared->keep_frames < 0 ? n : std::clamp<int64_t>(shared->keep_frames - before, 0, n);
  if (keep > 0) {
    if (d != nullptr) {
      shared->ring.write(keep, [d](int64_t i) { return d[i]; });
    } else {
      shared->ring.write(keep, [](int64_t) { return 0.0f; });
    }
  }
  shared->taken.store(before + n, std::memory_order_release);
  return paContinue;
}

}  // namespace lmsview::measure
