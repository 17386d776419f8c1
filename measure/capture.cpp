// The audio callback and its single-producer, single-consumer ring: see capture.h.
#include "capture.h"

#include <algorithm>

namespace lmsview::measure {

CaptureRing::CaptureRing(int64_t capacity) {
  int64_t size = 1;
  while (size < capacity) size <<= 1;
  mask_ = size - 1;
  data_ = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i) data_[static_cast<size_t>(i)].store(0.0f, std::memory_order_relaxed);
}

// The writer first claims the frames it is about to write (their slots held frames `capacity`
// older, which a reader may be copying), then writes, then publishes. Each sample is stored
// with release order and loaded with acquire order (plain moves on x86): a reader that loaded
// any new sample therefore also sees the claim made before it (read()). A fence would say the
// same once, but ThreadSanitizer does not model fences.
void CaptureRing::write(const float* d, int64_t count) {
  const int64_t start = written_.load(std::memory_order_relaxed);
  claimed_.store(start + count, std::memory_order_relaxed);
  for (int64_t i = 0; i < count; ++i) {
    data_[static_cast<size_t>((start + i) & mask_)].store(d[i], std::memory_order_release);
  }
  written_.store(start + count, std::memory_order_release);
}

void CaptureRing::write_silence(int64_t count) {
  const int64_t start = written_.load(std::memory_order_relaxed);
  claimed_.store(start + count, std::memory_order_relaxed);
  for (int64_t i = 0; i < count; ++i) {
    data_[static_cast<size_t>((start + i) & mask_)].store(0.0f, std::memory_order_release);
  }
  written_.store(start + count, std::memory_order_release);
}

int64_t CaptureRing::read(float* dst, int64_t max, int64_t& lost) {
  lost = 0;
  const int64_t capacity = mask_ + 1;
  int64_t end = written_.load(std::memory_order_acquire);
  if (end - read_ > capacity) {
    lost = end - capacity - read_;
    read_ = end - capacity;
  }
  const int64_t count = std::min(max, end - read_);
  for (int64_t i = 0; i < count; ++i) {
    dst[i] = data_[static_cast<size_t>((read_ + i) & mask_)].load(std::memory_order_acquire);
  }
  // The writer may have lapped us while we copied: the frames whose slots it has claimed
  // since (published or still being written) are unreliable. Keep what was certainly intact;
  // the rest counts as lost.
  const int64_t claimed = claimed_.load(std::memory_order_relaxed);
  const int64_t safe_from = claimed - capacity;  // frames before this may have been overwritten
  if (safe_from > read_) {
    const int64_t spoilt = std::min(count, safe_from - read_);
    lost += spoilt;
    std::copy(dst + spoilt, dst + count, dst);
    read_ += count;
    return count - spoilt;
  }
  read_ += count;
  return count;
}

int capture_callback(const void* input, void* output, unsigned long frames,
                     const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags,
                     void* user) {
  auto* shared = static_cast<CaptureShared*>(user);
  const int64_t n = static_cast<int64_t>(frames);
  shared->callbacks.fetch_add(1, std::memory_order_relaxed);
  if (flags != 0) shared->flagged_callbacks.fetch_add(1, std::memory_order_relaxed);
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
  // d: the microphone. PortAudio passes no input buffer after an input underflow.
  if (input != nullptr) {
    shared->ring.write(static_cast<const float*>(input), n);
  } else {
    shared->ring.write_silence(n);
  }
  return paContinue;
}

}  // namespace lmsview::measure
