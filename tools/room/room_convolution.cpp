// Non-uniformly partitioned convolution: a direct-form head and uniformly partitioned
// overlap-save levels with frequency-domain delay lines (see room_convolution.h).
#include "room_convolution.h"

#include <fftw3.h>

#include <algorithm>

namespace vroom {

namespace {

std::size_t power_of_two_above(std::size_t n) {
  std::size_t size = 1;
  while (size <= n) size <<= 1;
  return size;
}

fftw_complex* as_fftw(std::complex<double>* p) { return reinterpret_cast<fftw_complex*>(p); }

}  // namespace

PartitionedConvolver::PartitionedConvolver(const std::vector<double>& h) {
  const std::size_t length = std::max<std::size_t>(h.size(), 1);
  // The head reversed, so that it runs forward over the history: head_[j] = h[kHeadTaps-1-j].
  head_.assign(kHeadTaps, 0.0);
  for (std::size_t k = 0; k < std::min(h.size(), kHeadTaps); ++k)
    head_[kHeadTaps - 1 - k] = h[k];
  history_.assign(2 * kHeadTaps, 0.0);

  std::size_t start = kHeadTaps;
  std::size_t block = kHeadTaps;
  while (start < length) {
    const std::size_t remaining = length - start;
    const std::size_t partitions = remaining <= kPartitions * block
                                       ? (remaining + block - 1) / block
                                       : kPartitions;
    Level& level = levels_.emplace_back();
    level.block = block;
    level.start = start;
    level.partitions = partitions;
    level.time.assign(2 * block, 0.0);
    level.input.assign(2 * block, 0.0);
    level.spectrum.assign(block + 1, 0.0);
    level.h.assign(partitions * (block + 1), 0.0);
    level.x.assign(partitions * (block + 1), 0.0);
    level.forward = fftw_plan_dft_r2c_1d(static_cast<int>(2 * block), level.time.data(),
                                         as_fftw(level.spectrum.data()), FFTW_ESTIMATE);
    level.inverse = fftw_plan_dft_c2r_1d(static_cast<int>(2 * block),
                                         as_fftw(level.spectrum.data()), level.time.data(),
                                         FFTW_ESTIMATE);
    // Partition spectra, with the inverse transform's 1/2B folded in.
    const double scale = 1.0 / static_cast<double>(2 * block);
    for (std::size_t p = 0; p < partitions; ++p) {
      std::fill(level.time.begin(), level.time.end(), 0.0);
      const std::size_t first = start + p * block;
      const std::size_t last = std::min(first + block, h.size());
      for (std::size_t k = first; k < last; ++k) level.time[k - first] = h[k];
      fftw_execute(level.forward);
      for (std::size_t b = 0; b <= block; ++b)
        level.h[p * (block + 1) + b] = level.spectrum[b] * scale;
    }
    start += partitions * block;
    block *= kGrowth;
  }
  std::size_t reach = 0;
  for (const Level& level : levels_) reach = std::max(reach, level.start + level.block);
  pending_.assign(power_of_two_above(reach), 0.0);
  pending_mask_ = pending_.size() - 1;
}

PartitionedConvolver::~PartitionedConvolver() {
  for (Level& level : levels_) {
    fftw_destroy_plan(level.forward);
    fftw_destroy_plan(level.inverse);
  }
}

double PartitionedConvolver::push(double x) {
  // The history twice over: the last kHeadTaps inputs, oldest first, always lie contiguous at
  // history_[p + 1 .. p + kHeadTaps].
  const std::size_t p = n_ % kHeadTaps;
  history_[p] = x;
  history_[p + kHeadTaps] = x;
  // Four partial sums: a single one would wait on the adder's latency at every tap.
  const double* window = &history_[p + 1];
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < kHeadTaps; j += 4)
    for (std::size_t i = 0; i < 4; ++i) part[i] += head_[j + i] * window[j + i];
  double z = (part[0] + part[1]) + (part[2] + part[3]);
  double& pending = pending_[n_ & pending_mask_];
  z += pending;
  pending = 0.0;
  for (Level& level : levels_) {
    level.input[level.block + level.fill] = x;
    if (++level.fill == level.block) run_block(level);
  }
  ++n_;
  return z;
}

// The block of inputs n - B + 1 .. n is complete: its contributions through taps
// [S, S + P*B) go to the outputs n - B + 1 + S .. n + S, all after n since S >= B.
void PartitionedConvolver::run_block(Level& level) {
  const std::size_t block = level.block;
  const std::size_t bins = block + 1;
  std::copy(level.input.begin(), level.input.end(), level.time.begin());
  fftw_execute(level.forward);
  level.newest = level.newest + 1 == level.partitions ? 0 : level.newest + 1;
  std::copy(level.spectrum.begin(), level.spectrum.end(),
            level.x.begin() + static_cast<std::ptrdiff_t>(level.newest * bins));
  std::fill(level.spectrum.begin(), level.spectrum.end(), 0.0);
  std::size_t slot = level.newest;
  for (std::size_t p = 0; p < level.partitions; ++p) {
    const std::complex<double>* hp = &level.h[p * bins];
    const std::complex<double>* xp = &level.x[slot * bins];
    // Written out: std::complex's operator* checks for infinities (a library call per bin).
    for (std::size_t b = 0; b < bins; ++b) {
      const double re = hp[b].real() * xp[b].real() - hp[b].imag() * xp[b].imag();
      const double im = hp[b].real() * xp[b].imag() + hp[b].imag() * xp[b].real();
      level.spectrum[b] += std::complex<double>(re, im);
    }
    slot = slot == 0 ? level.partitions - 1 : slot - 1;
  }
  fftw_execute(level.inverse);
  const std::uint64_t first = n_ + 1 - block + level.start;
  for (std::size_t i = 0; i < block; ++i)
    pending_[(first + i) & pending_mask_] += level.time[block + i];
  std::copy(level.input.begin() + static_cast<std::ptrdiff_t>(block), level.input.end(),
            level.input.begin());
  level.fill = 0;
}

}  // namespace vroom
