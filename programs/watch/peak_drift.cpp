// The clock difference from the peak track: a least-squares line with a residual test, see
// peak_drift.h.
#include "peak_drift.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "clock_ppm.h"

namespace lmsview {

bool PeakDrift::established() const {
  return static_cast<int64_t>(line_.size()) >= kMinPoints && line_.front().frame >= settle_from_ &&
         line_.back().frame - line_.front().frame >= kMinSpan && residual_ < kMaxResidual;
}

double PeakDrift::estimate_ppm() const {
  return established() ? ppm_of_loop_slope(slope_) : std::numeric_limits<double>::quiet_NaN();
}

bool PeakDrift::moving() const {
  return static_cast<int64_t>(line_.size()) >= kMinPoints && residual_ < kMaxResidual &&
         std::fabs(ppm_of_loop_slope(slope_)) >= kSayPpm &&
         std::fabs(slope_) >= kSignificance * slope_error_;
}

void PeakDrift::add(int64_t frame, int64_t tap, double position) {
  if (frame < kTrackFrom) return;
  const Point p{frame, tap, position};
  // The residual test needs a line to test against; the first positions all go in, and a
  // scattered start only delays the line's being established.
  if (static_cast<int64_t>(line_.size()) >= kMinPoints &&
      std::fabs(position - on_line(frame)) > kOffLine) {
    // Held aside; those before it count with it only if it lies on their line.
    if (!off_.empty()) {
      const Point& first = off_.front();
      const double expected = first.position + slope_ * static_cast<double>(frame - first.frame);
      if (std::fabs(position - expected) > kOffLine) off_.clear();
    }
    off_.push_back(p);
    if (static_cast<int64_t>(off_.size()) < kConfirm) return;
    if (established()) {
      ++jumps_;
      last_jump_ = {line_.back().frame, line_.back().tap, tap};
      refigure_before_jump();
    }
    line_ = off_;
    off_.clear();
    settle_from_ = frame + kWarmup;  // the model's new peak grows in as from zeros
    fit();
    return;
  }
  off_.clear();
  line_.push_back(p);
  // The newest kSpan, and once enough positions follow it, nothing from before settle_from_.
  const int64_t after_settling = std::count_if(
      line_.begin(), line_.end(), [&](const Point& q) { return q.frame >= settle_from_; });
  const int64_t cut = after_settling >= kMinPoints ? std::max(frame - kSpan, settle_from_)
                                                   : frame - kSpan;
  const auto old = std::find_if(line_.begin(), line_.end(),
                                [&](const Point& q) { return q.frame >= cut; });
  line_.erase(line_.begin(), old);
  fit();

  if (!established()) return;
  const double estimate = ppm_of_loop_slope(slope_);
  const bool significant = std::fabs(slope_) >= kSignificance * slope_error_;
  if (!said_) {
    if (std::fabs(estimate) >= kSayPpm && significant) {
      said_ = true;
      shown_ppm_ = std::round(estimate);
    }
  } else if (std::fabs(estimate) < kQuietPpm) {
    said_ = false;
  } else if (std::fabs(estimate - shown_ppm_) >=
             std::max(1.0, kFigureStep * std::fabs(shown_ppm_))) {
    shown_ppm_ = std::round(estimate);
  }
}

// The figure from the old line without the stretch in which its peak may have stood still
// (see kStillTail), when enough of the line is left to fit.
void PeakDrift::refigure_before_jump() {
  const int64_t still_from = line_.back().frame - kStillTail;
  const auto still = std::find_if(line_.begin(), line_.end(),
                                  [&](const Point& q) { return q.frame > still_from; });
  if (!said_ || std::distance(line_.begin(), still) < kMinPoints) return;
  line_.erase(still, line_.end());
  fit();
  if (residual_ < kMaxResidual) shown_ppm_ = std::round(ppm_of_loop_slope(slope_));
}

// Least squares through the line's positions, time from its first frame.
void PeakDrift::fit() {
  origin_ = line_.front().frame;
  const double n = static_cast<double>(line_.size());
  double st = 0.0, sp = 0.0;
  for (const Point& q : line_) {
    st += static_cast<double>(q.frame - origin_);
    sp += q.position;
  }
  const double tm = st / n, pm = sp / n;
  double stt = 0.0, stp = 0.0;
  for (const Point& q : line_) {
    const double t = static_cast<double>(q.frame - origin_) - tm;
    stt += t * t;
    stp += t * (q.position - pm);
  }
  slope_ = stt > 0.0 ? stp / stt : 0.0;
  intercept_ = pm - slope_ * tm;
  double sse = 0.0;
  for (const Point& q : line_) {
    const double r = q.position - on_line(q.frame);
    sse += r * r;
  }
  residual_ = std::sqrt(sse / n);
  slope_error_ = line_.size() > 2 && stt > 0.0 ? std::sqrt(sse / (n - 2.0) / stt) : 0.0;
}

}  // namespace lmsview
