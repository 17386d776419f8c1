// The audio callback of lmsview_measure and the ring that carries the microphone to the main
// thread.
//
// The callback plays the precomputed excitation periods (frame n plays sample n % L of its set) and copies the
// microphone's samples into a ring of preallocated atomics (release stores: plain moves on
// x86), then publishes the frame count with a release store. It never waits: when the reader falls behind by more than the
// ring holds, the oldest samples are overwritten, and the reader learns that from the count
// (read() reports the frames it lost, and the identification skips them, keeping alignment).
// It counts callbacks PortAudio flagged (under- and overflows) so that they are reported.
// Nothing is allocated, locked, printed or waited for on the audio thread.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace lmsview::measure {

class CaptureRing {
 public:
  // capacity: frames, rounded up to a power of two.
  explicit CaptureRing(int64_t capacity);

  // Audio thread.
  void write(const float* d, int64_t count);
  void write_silence(int64_t count);

  // Reader thread: copies up to `max` frames from its position into dst. Returns the frames
  // copied; `lost` receives the frames that were overwritten before they could be read (they
  // come before the copied ones).
  int64_t read(float* dst, int64_t max, int64_t& lost);
  int64_t written() const { return written_.load(std::memory_order_acquire); }

 private:
  int64_t mask_;
  std::unique_ptr<std::atomic<float>[]> data_;
  std::atomic<int64_t> written_{0};  // frames written and published
  std::atomic<int64_t> claimed_{0};  // frames whose slots the writer has begun to overwrite
  int64_t read_ = 0;  // reader only
};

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
  CaptureRing ring;
  std::atomic<int64_t> flagged_callbacks{0};  // PortAudio status flags were set
  std::atomic<int64_t> callbacks{0};
};

// The PortAudio callback (paFloat32, mono in and out, any frames per buffer); user data is a
// CaptureShared. Audio thread.
int capture_callback(const void* input, void* output, unsigned long frames,
                     const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                     void* user);

}  // namespace lmsview::measure
