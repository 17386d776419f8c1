// The sweep run's periods: see sweep_recorder.h.
#include "sweep_recorder.h"

#include <algorithm>

namespace lmsview::measure {

SweepRecorder::SweepRecorder(const ExponentialSweep& sweep)
    : p_(sweep.period_frames()),
      compared_(std::min(sweep.period_frames(), sweep.sweep_frames() + sweep.response_taps())),
      rate_(sweep.settings().rate),
      period_(static_cast<size_t>(p_), 0.0),
      previous_(static_cast<size_t>(p_), 0.0),
      sum_(static_cast<size_t>(p_), 0.0) {}

void SweepRecorder::push(const float* d, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    period_[static_cast<size_t>(pos_)] = d[i];
    ++frames_;
    if (++pos_ == p_) complete();
  }
}

void SweepRecorder::skip(int64_t count) {
  lost_ += count;
  for (int64_t i = 0; i < count; ++i) {
    period_[static_cast<size_t>(pos_)] = 0.0;
    ++spoilt_;
    ++frames_;
    if (++pos_ == p_) complete();
  }
}

void SweepRecorder::flag(int64_t frame) {
  if (frame >= index_ * p_) flagged_.push_back(frame);
}

void SweepRecorder::complete() {
  const double began = static_cast<double>(index_ * p_) / static_cast<double>(rate_);
  const int64_t end = (index_ + 1) * p_;
  ++index_;
  pos_ = 0;
  int64_t flagged_at = -1;
  for (int64_t f : flagged_) {
    if (f < end) flagged_at = std::max(flagged_at, f);
  }
  std::erase_if(flagged_, [end](int64_t f) { return f < end; });
  if (spoilt_ > 0 || flagged_at >= 0) {
    if (spoilt_ > 0) {
      events_.push_back({index_, began, "drop-out", spoilt_});
    } else {
      events_.push_back({index_, began, "xrun", flagged_at});
    }
    spoilt_ = 0;
    have_previous_ = false;  // the next one is compared with nothing
    return;
  }
  double tail = 0.0;
  for (int64_t i = compared_; i < p_; ++i) tail += period_[static_cast<size_t>(i)] * period_[static_cast<size_t>(i)];
  noise_ = p_ > compared_ ? tail / static_cast<double>(p_ - compared_) : 0.0;
  bool changed = false;
  if (have_previous_) {
    double diff = 0.0, power = 0.0;
    for (int64_t i = 0; i < compared_; ++i) {
      const double e = period_[static_cast<size_t>(i)] - previous_[static_cast<size_t>(i)];
      diff += e * e;
      power += period_[static_cast<size_t>(i)] * period_[static_cast<size_t>(i)];
    }
    diff /= static_cast<double>(compared_);
    power /= static_cast<double>(compared_);
    const double expected = 2.0 * std::min(noise_, previous_noise_);
    changed = diff > kChangeRatio * expected && diff > kChangeFloor * power;
  }
  if (changed) {
    events_.push_back({index_, began, "path change", 0});
    std::fill(sum_.begin(), sum_.end(), 0.0);
    kept_ = 0;
  }
  for (int64_t i = 0; i < p_; ++i) sum_[static_cast<size_t>(i)] += period_[static_cast<size_t>(i)];
  ++kept_;
  previous_.swap(period_);
  previous_noise_ = noise_;
  have_previous_ = true;
}

std::vector<double> SweepRecorder::average() const {
  if (kept_ == 0) return {};
  std::vector<double> a(sum_);
  for (double& v : a) v /= static_cast<double>(kept_);
  return a;
}

}  // namespace lmsview::measure
