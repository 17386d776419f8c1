// The audio callback of lmsview_measure and what it shares with the main thread.
//
// The callback plays the precomputed excitation period (frame n plays x[n % L]) and copies the
// microphone's samples into a lossy ring (lossy_ring.h). It never waits: when the reader falls
// behind by more than the ring holds, the oldest samples are overwritten, and the reader learns
// that from the ring's counts (read() reports the frames it lost, and the identification skips
// them, keeping alignment). It counts the status flags PortAudio raised, per kind, so that they
// are reported. Nothing is allocated, locked, printed or waited for on the audio thread.
#pragma once

#include <portaudio.h>

#include <cstdint>

#include "flag_counts.h"
#include "lossy_ring.h"

namespace lmsview::measure {

using CaptureRing = LossyRing<float>;

struct CaptureShared {
  CaptureShared(const float* excitation, int64_t length, int64_t ring_frames)
      : x(excitation), period(length), ring(ring_frames) {}
  const float* x;         // one period of the excitation (read-only while the stream runs)
  int64_t period;         // L
  int64_t phase = 0;      // audio thread only: index into x of the next frame
  CaptureRing ring;       // d: the microphone, frame by frame
  FlagCounter flags;      // PortAudio's status flags, per kind
};

// The PortAudio callback (paFloat32, mono in and out, any frames per buffer); user data is a
// CaptureShared. Audio thread.
int capture_callback(const void* input, void* output, unsigned long frames,
                     const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                     void* user);

}  // namespace lmsview::measure
