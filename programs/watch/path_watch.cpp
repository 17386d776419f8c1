// The path watch: the model's prediction error, block by block.
#include "path_watch.h"

#include <algorithm>
#include <cmath>

#include "identification_step.h"
#include "subsample_peak.h"

namespace lmsview {

namespace {

constexpr double kRise = 10.0;            // 10 dB over the floor makes a change
constexpr double kSuspect = 3.0;          // 5 dB over it holds the floor
constexpr double kAudible = 0.01;         // ... if the error reaches 1 % of the signal
constexpr double kPredicted = 0.1;        // error 10 dB under the signal: predicted
constexpr int64_t kSettleBlocks = 10;     // for 1 s
constexpr int64_t kConfirmBlocks = 3;     // blocks over kRise that make a change (0.3 s:
                                          // a dropout of a period or two makes fewer)
// The floor is the level of the error variance in the blocks not over the threshold plus twice
// their mean deviation from it. The level follows a falling error at once (a model still
// converging) and a rising one over about a second; the deviation is averaged over about a
// second. Slow drifts (a warming amplifier, noise that grows) move the floor; a model that
// jitters (a microphone with a large DC offset drives the update off course for a few tenths
// of a second at a time) raises it by its own excursions, while the block-to-block scatter of
// a steady error adds only about 20 %.
constexpr double kFloorWeight = 0.1;
constexpr double kSpreads = 2.0;
// Below this the microphone carries nothing to predict (-100 dBFS).
constexpr double kSilentVariance = 1e-10;
constexpr int64_t kMinPerBlock = PathWatch::kBlockFrames / PathWatch::kDecimation / 2;

// sum_k w[k] * x[k] over the N taps, with four partial sums that the compiler can keep in
// registers.
static_assert(N % 4 == 0);
float dot(const float* w, const float* x) {
  float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (int64_t k = 0; k < N; k += 4) {
    a0 += w[k] * x[k];
    a1 += w[k + 1] * x[k + 1];
    a2 += w[k + 2] * x[k + 2];
    a3 += w[k + 3] * x[k + 3];
  }
  return (a0 + a1) + (a2 + a3);
}

}  // namespace

PathWatch::PathWatch()
    : sign_(kMaxJudged + N), mic_(kMaxJudged + N), x_(kMaxJudged + 2 * N) {}

void PathWatch::update(const FrameLog& log, const float* w) {
  const int64_t end = log.frames();
  int64_t first = std::max(next_, end - kMaxJudged);
  if (first >= end) return;
  // The model reaches N - 1 frames back; before the stream's first frame there was silence.
  const int64_t history = std::max<int64_t>(0, first - (N - 1));
  const int64_t intact = log.copy(history, end, sign_.data(), mic_.data());
  if (intact > history) first = std::max(first, intact + (N - 1));
  if (first >= end) return;
  if (first > next_) block_ = Block{};  // frames were skipped: the open block is incomplete
  next_ = end;

  // x_[j] is the excitation at frame end - 1 - j, so that the prediction of frame n is the
  // forward product of w with x_ from j = end - 1 - n.
  const int64_t span = end - history;
  for (int64_t j = 0; j < span; ++j)
    x_[j] = static_cast<float>(kExcitationAmplitude) * sign_[span - 1 - j];
  std::fill(x_.begin() + span, x_.begin() + span + N, 0.0f);

  for (int64_t n = (first + kDecimation - 1) / kDecimation * kDecimation; n < end;
       n += kDecimation) {
    const int64_t b = n / kBlockFrames;
    if (b != block_.index) {
      if (block_.count >= kMinPerBlock) judge(block_, w);
      block_ = Block{};
      block_.index = b;
    }
    const double d = input_to_float(mic_[n - history]);
    const double e = d - dot(w, &x_[end - 1 - n]);
    block_.count += 1;
    block_.sd += d;
    block_.sdd += d * d;
    block_.se += e;
    block_.see += e * e;
  }

  // The peak's track: a clock difference, or a jump the detector cannot see while unarmed.
  const int64_t tap = peak_index(w, N);
  drift_.add(end, tap, subsample_peak({w, static_cast<size_t>(N)}, tap, Ends::kZero).position);
  if (drift_.jumps() > track_jumps_) {
    track_jumps_ = drift_.jumps();
    if (!has_settled_) {
      const PeakDrift::Jump& jump = drift_.last_jump();
      ++changes_;
      last_change_ = jump.frame;
      peak_before_ = jump.tap_before;
      peak_after_ = jump.tap_after;
    }
  }

  // The last block of the pass is open: the peak of this model is trusted only once that
  // block has been judged quiet (judge), or a change in it would be reported with the peak of
  // a model that has already adapted to it for up to a block.
  if (has_settled_ && !settling_ && suspect_blocks_ == 0) {
    pending_peak_ = peak_index(w, N);
    pending_end_ = end;
  } else {
    pending_peak_ = -1;
  }
}

void PathWatch::restart_floor(double var_e) {
  level_ = var_e;
  spread_ = 0.0;
  floor_ = var_e;
}

void PathWatch::judge(const Block& b, const float* w) {
  const double c = static_cast<double>(b.count);
  const double var_d = std::max(0.0, b.sdd / c - (b.sd / c) * (b.sd / c));
  const double var_e = std::max(0.0, b.see / c - (b.se / c) * (b.se / c));

  // A block over kSuspect times the floor holds the floor where it is: the first block of a
  // change is often only partly after it, and must not lift the floor the next blocks are
  // judged against. A run of such blocks with kConfirmBlocks of them over kRise times the
  // floor is a change, dated from the run's first block.
  const bool suspect = has_settled_ && var_e > kSuspect * floor_ && var_e > kAudible * var_d;
  if (suspect) {
    pending_peak_ = -1;  // that model may have learnt from this block
    if (suspect_blocks_++ == 0) {
      suspect_start_ = b.index * kBlockFrames;
      high_blocks_ = 0;
    }
    if (var_e > kRise * floor_ && ++high_blocks_ >= kConfirmBlocks) {
      // A change. A second one before the model settled keeps the first one's "before".
      ++changes_;
      last_change_ = suspect_start_;
      if (!settling_) peak_before_ = trusted_peak_;
      settling_ = true;
      peak_after_ = -1;
      restart_floor(var_e);
      suspect_blocks_ = 0;
      high_blocks_ = 0;
      good_blocks_ = 0;
      return;
    }
  } else {
    // Every frame the pending model had learnt from lies in blocks judged quiet.
    // (The first block judged after a pass is the one that pass ended in.)
    if (pending_peak_ >= 0 && (b.index + 1) * kBlockFrames >= pending_end_) {
      trusted_peak_ = pending_peak_;
      pending_peak_ = -1;
    }
    suspect_blocks_ = 0;
    high_blocks_ = 0;
    spread_ += kFloorWeight * (std::abs(var_e - level_) - spread_);
    level_ = var_e < level_ ? var_e : level_ + kFloorWeight * (var_e - level_);
    floor_ = level_ + kSpreads * spread_;
  }

  const bool predicted = var_d > kSilentVariance && var_e <= kPredicted * var_d;
  good_blocks_ = predicted ? good_blocks_ + 1 : 0;
  ++judged_blocks_;
  if (predicted) ++predicted_blocks_;
  if (good_blocks_ >= kSettleBlocks) {
    if (!has_settled_) {
      has_settled_ = true;
      restart_floor(var_e);
    }
    if (settling_) {
      settling_ = false;
      peak_after_ = peak_index(w, N);
    }
  }
}

}  // namespace lmsview
