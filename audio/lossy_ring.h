// A lossy single-writer ring between the audio thread and one reader: the writer never waits.
// When the reader falls behind by more than the ring holds, the oldest frames are overwritten,
// and the reader learns which ones from the counts, never from the data.
//
// Every slot is an atomic, stored with release order and loaded with acquire order (plain moves
// on x86). The writer first claims the frames it is about to write (their slots held frames one
// capacity older, which a reader may be copying), then writes them, then publishes the count. A
// reader that loaded any sample of the new frames therefore also sees the claim made before it,
// and after copying it re-reads the claim: frames less than one capacity behind it are intact,
// older ones may have been overwritten during the copy. A fence would say the same once, but
// ThreadSanitizer does not model fences.
//
// Two ways to read: copy() takes any stretch of absolute frame numbers (the programs' path
// watch looks back over the model's window), read() follows a position of its own and reports
// the frames it lost (lmsview_measure's identification skips them and stays aligned).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace lmsview {

template <class T>
class LossyRing {
  static_assert(std::atomic<T>::is_always_lock_free, "the audio thread must not take a lock");

 public:
  // capacity: frames, rounded up to a power of two. Allocates: never on the audio thread.
  explicit LossyRing(int64_t capacity) {
    int64_t size = 1;
    while (size < capacity) size <<= 1;
    mask_ = size - 1;
    data_ = std::make_unique<std::atomic<T>[]>(static_cast<size_t>(size));
    clear();
  }

  int64_t capacity() const { return mask_ + 1; }

  // Appends `count` frames, frame i being at(i). Audio thread, the only writer.
  template <class At>
  void write(int64_t count, At at) {
    const int64_t start = written_.load(std::memory_order_relaxed);
    claimed_.store(start + count, std::memory_order_relaxed);
    for (int64_t i = 0; i < count; ++i)
      data_[slot(start + i)].store(at(i), std::memory_order_release);
    written_.store(start + count, std::memory_order_release);
  }

  // Frames written and published. Any thread.
  int64_t written() const { return written_.load(std::memory_order_acquire); }

  // Hands frames [first, end) (end <= written()) to sink(frame - first, value) and returns the
  // first frame of them that is certainly intact (end when none is): the frames before it may
  // have been overwritten while they were copied. Reader thread.
  template <class Sink>
  int64_t copy(int64_t first, int64_t end, Sink sink) const {
    for (int64_t n = first; n < end; ++n) sink(n - first, data_[slot(n)].load(std::memory_order_acquire));
    return std::clamp(claimed_.load(std::memory_order_relaxed) - capacity(), first, end);
  }

  // Copies up to `max` frames from the reader's position into dst and returns how many;
  // `lost` receives the frames overwritten before they could be read (they come before the
  // copied ones). Reader thread; the only user of the position.
  int64_t read(T* dst, int64_t max, int64_t& lost) {
    lost = 0;
    const int64_t end = written();
    if (end - read_ > capacity()) {
      lost = end - capacity() - read_;
      read_ = end - capacity();
    }
    const int64_t count = std::min(max, end - read_);
    const int64_t intact = copy(read_, read_ + count, [dst](int64_t i, T v) { dst[i] = v; });
    const int64_t spoilt = intact - read_;
    if (spoilt > 0) std::copy(dst + spoilt, dst + count, dst);
    lost += spoilt;
    read_ += count;
    return count - spoilt;
  }

  // Forgets everything. Only while no writer runs (before a stream starts, in tests).
  void clear() {
    for (int64_t i = 0; i <= mask_; ++i) data_[static_cast<size_t>(i)].store(T{}, std::memory_order_relaxed);
    read_ = 0;
    claimed_.store(0, std::memory_order_relaxed);
    written_.store(0, std::memory_order_release);
  }

 private:
  size_t slot(int64_t frame) const { return static_cast<size_t>(frame & mask_); }

  int64_t mask_ = 0;
  std::unique_ptr<std::atomic<T>[]> data_;
  std::atomic<int64_t> written_{0};  // frames written and published
  std::atomic<int64_t> claimed_{0};  // frames whose slots the writer has begun to overwrite
  int64_t read_ = 0;                 // read(): the reader's position
};

}  // namespace lmsview
