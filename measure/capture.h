// The audio callback of lmsview_measure and what it shares with the main thread.
//
// The callback plays the precomputed excitation periods (frame n plays sample n % L of its
// phase set) and copies the microphone's samples into a lossy ring (lossy_ring.h). It never
// waits: when the reader falls behind by more than the ring holds, the oldest samples are
// overwritten, and the reader learns that from the ring's counts (read() reports the frames it
// lost, and the identification skips them, keeping alignment). A run of a set length keeps no
// microphone frame past its end: a device that runs faster than real time (a virtual device,
// a server freewheeling) would otherwise fill the ring with frames nobody reads and overwrite
// the run's own before the main thread got to them. It counts the status flags
// PortAudio raised, per kind, so that they are reported. Nothing is allocated, locked, printed
// or waited for on the audio thread.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>

#include "flag_counts.h"
#include "lossy_ring.h"

namespace lmsview::measure {

using CaptureRing = LossyRing<float>;

// What the callback plays: phase sets of one period each (identification.h), each played for
// `periods_per_set` periods before the next, in turn; frame 0 is sample 0 of set 0.
struct CaptureShared {
  static constexpr int kMaxSets = 4;
  CaptureShared(const float* const* excitations, int set_count, int64_t length,
                int64_t periods_per_set, int64_t ring_frames)
      : sets(set_count), period(length), turn_periods(periods_per_set), ring(ring_frames) {
    for (int m = 0; m < set_count && m < kMaxSets; ++m) x[m] = excitations[m];
  }
  const float* x[kMaxSets] = {};  // each set's period (read-only while the stream runs)
  int sets;
  int64_t period;         // L
  int64_t turn_periods;   // periods each set is played in its turn
  int64_t phase = 0;      // audio thread only: index into x of the next frame
  int64_t turn = 0;       // audio thread only: periods played of the current set's turn
  int set = 0;            // audio thread only: the set playing
  int64_t keep_frames = -1;  // microphone frames the run uses (< 0: all); set before the stream starts
  int64_t play_frames = -1;  // frames of excitation played, silence after (< 0: for ever); set before
                             // the stream starts (a sweep run: its sweeps, none begun past them)
  CaptureRing ring;       // d: the microphone, frame by frame, up to keep_frames
  std::atomic<int64_t> taken{0};  // frames the callbacks have been given, kept or not
  FlagCounter flags;      // PortAudio's status flags, per kind
};

// The PortAudio callback (paFloat32, mono in and out, any frames per buffer); user data is a
// CaptureShared. Audio thread.
int capture_callback(const void* input, void* output, unsigned long frames,
                     const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                     void* user);

}  // namespace lmsview::measure
