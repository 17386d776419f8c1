// The audio callback: see capture.h.
#include "capture.h"

namespace lmsview::measure {

int capture_callback(const void* input, void* output, unsigned long frames,
                     const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags,
                     void* user) {
  auto* shared = static_cast<CaptureShared*>(user);
  const int64_t n = static_cast<int64_t>(frames);
  shared->flags.note(shared->ring.written(), flags);
  // x: the excitation played this callback.
  auto* out = static_cast<float*>(output);
  int64_t phase = shared->phase;
  int64_t turn = shared->turn;
  int set = shared->set;
  const float* x = shared->x[set];
  for (int64_t i = 0; i < n; ++i) {
    out[i] = x[phase];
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
  const auto* d = static_cast<const float*>(input);
  if (d != nullptr) {
    shared->ring.write(n, [d](int64_t i) { return d[i]; });
  } else {
    shared->ring.write(n, [](int64_t) { return 0.0f; });
  }
  return paContinue;
}

}  // namespace lmsview::measure
