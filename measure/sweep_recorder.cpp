// The sweep run's periods: see sweep_recorder.h.
#include "sweep_recorder.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "sweep_clock.h"

namespace lmsview::measure {

SweepRecorder::SweepRecorder(const ExponentialSweep& sweep)
    : sweep_(sweep),
      p_(sweep.period_frames()),
      compared_(std::min(sweep.period_frames(), sweep.sweep_frames() + sweep.response_taps())),
      rate_(sweep.settings().rate),
      period_(static_cast<size_t>(p_), 0.0),
      previous_(static_cast<size_t>(p_), 0.0),
      sum_(static_cast<size_t>(p_), 0.0) {}

void SweepRecorder::keep(float v) {
  if (!streaming_) return;
  if (static_cast<int64_t>(stream_.size()) >= kStreamBudget) {
    streaming_ = false;
    std::vector<float>().swap(stream_);
    return;
  }
  stream_.push_back(v);
}

void SweepRecorder::push(const float* d, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    keep(d[i]);
    period_[static_cast<size_t>(pos_)] = d[i];
    ++frames_;
    if (++pos_ == p_) complete();
  }
}

void SweepRecorder::skip(int64_t count) {
  lost_ += count;
  for (int64_t i = 0; i < count; ++i) {
    keep(0.0f);
    period_[static_cast<size_t>(pos_)] = 0.0;
    ++spoilt_;
    ++frames_;
    if (++pos_ == p_) complete();
  }
}

void SweepRecorder::flag(int64_t frame) {
  if (frame >= index_ * p_) flagged_.push_back(frame);
}

double SweepRecorder::began(int64_t index) const {
  return static_cast<double>(index * p_) / static_cast<double>(rate_);
}

void SweepRecorder::accept(const std::vector<double>& d, int64_t index, double noise) {
  kept_index_.push_back(index);
  for (int64_t i = 0; i < p_; ++i) sum_[static_cast<size_t>(i)] += d[static_cast<size_t>(i)];
  ++kept_;
  if (&d != &previous_) previous_ = d;
  previous_index_ = index;
  previous_noise_ = noise;
  have_previous_ = true;
}

void SweepRecorder::restart(int64_t index) {
  events_.push_back({index + 1, began(index), "path change", 0, 0});
  std::fill(sum_.begin(), sum_.end(), 0.0);
  kept_ = 0;
  kept_index_.clear();
}

void SweepRecorder::complete() {
  const int64_t i = index_;  // 0-based
  const int64_t end = (i + 1) * p_;
  ++index_;
  pos_ = 0;
  int64_t flagged_at = -1;  // the first flag: the earliest the loop can have been disturbed
  for (int64_t f : flagged_) {
    if (f < end) flagged_at = flagged_at < 0 ? f : std::min(flagged_at, f);
  }
  std::erase_if(flagged_, [end](int64_t f) { return f < end; });
  const auto late = static_cast<int64_t>(std::ceil(kFlagLateSeconds * static_cast<double>(rate_)));
  const bool heard_before_flag = flagged_at >= 0 && flagged_at - i * p_ >= compared_ + late;
  const bool flagged = flagged_at >= 0 && !heard_before_flag;
  if (spoilt_ > 0) {
    // Frames lost here, not in the loop: the ring kept the alignment (skip()), so the periods
    // either side are still compared with each other.
    events_.push_back({i + 1, began(i), "drop-out", spoilt_, 0});
    spoilt_ = 0;
    return;
  }
  double tail = 0.0;
  for (int64_t n = compared_; n < p_; ++n) tail += period_[static_cast<size_t>(n)] * period_[static_cast<size_t>(n)];
  noise_ = p_ > compared_ ? tail / static_cast<double>(p_ - compared_) : 0.0;
  // Said after what it resolves of the period waiting, so that the events run in sweep order.
  auto heard_whole = [&] {
    if (heard_before_flag) events_.push_back({i + 1, began(i), "xrun kept", flagged_at, SweepEvent::kAfterTheSweep});
  };
  double r = 0.0;
  if (have_pending_) {
    have_pending_ = false;
    if (agrees(period_, i, noise_, pending_, pending_index_, pending_noise_, r)) {
      // This period vouches for the one waiting: both kept; the waiting one had differed from
      // the last kept (if any), so the path changed at it.
      if (have_previous_) restart(pending_index_);
      events_.push_back({pending_index_ + 1, began(pending_index_), "xrun kept", pending_flag_, i + 1});
      shift_ = r / static_cast<double>(i - pending_index_);
      have_shift_ = true;
      accept(pending_, pending_index_, pending_noise_);
      if (flagged) events_.push_back({i + 1, began(i), "xrun kept", flagged_at, pending_index_ + 1});
      heard_whole();
      accept(period_, i, noise_);
      return;
    }
    events_.push_back({pending_index_ + 1, began(pending_index_), "xrun", pending_flag_, i + 1});
  }
  heard_whole();
  if (have_previous_) {
    if (agrees(period_, i, noise_, previous_, previous_index_, previous_noise_, r)) {
      shift_ = r / static_cast<double>(i - previous_index_);
      have_shift_ = true;
      if (flagged) events_.push_back({i + 1, began(i), "xrun kept", flagged_at, previous_index_ + 1});
      accept(period_, i, noise_);
      return;
    }
    if (!flagged) {
      restart(i);
      accept(period_, i, noise_);
      return;
    }
  }
  if (flagged) {
    pending_ = period_;
    pending_index_ = i;
    pending_flag_ = flagged_at;
    pending_noise_ = noise_;
    have_pending_ = true;
    return;
  }
  accept(period_, i, noise_);
}

void SweepRecorder::finish() {
  if (!have_pending_) return;
  have_pending_ = false;
  // Alone: kept if its own sub-band latencies lie on one line. One that differed from the last
  // kept and has no later period to vouch for it is left out (a loss, or a path change at the
  // last sweep: either way not the path the average holds).
  if (!have_previous_ && latencies_on_one_line(sweep_, pending_) && heard_without_gap(sweep_, pending_, kChangeRatio * pending_noise_)) {
    events_.push_back({pending_index_ + 1, began(pending_index_), "xrun kept", pending_flag_, 0});
    accept(pending_, pending_index_, pending_noise_);
    return;
  }
  events_.push_back({pending_index_ + 1, began(pending_index_), "xrun", pending_flag_,
                     have_previous_ ? previous_index_ + 1 : 0});
}

bool SweepRecorder::agrees(const std::vector<double>& a, int64_t ia, double na, const std::vector<double>& b,
                           int64_t ib, double nb, double& r) const {
  double diff = 0.0, power = 0.0;
  compare_aligned(a, b, r, diff);
  for (int64_t n = 0; n < compared_; ++n) power += a[static_cast<size_t>(n)] * a[static_cast<size_t>(n)];
  power /= static_cast<double>(compared_);
  const double expected = 2.0 * std::min(na, nb);
  if (diff > kChangeRatio * expected && diff > kChangeFloor * power) return false;
  const auto periods = static_cast<double>(ia - ib);
  if (have_shift_) return std::fabs(r - periods * shift_) <= kStepFrames;
  if (std::fabs(r) <= kStepFrames) return true;
  // The first shift: the clock's only if the earlier period's own latencies move so.
  const std::vector<float> one(b.begin(), b.end());
  const SweepClock clock = estimate_sweep_clock(sweep_, one, {0});
  const double p = static_cast<double>(p_) * periods;
  return clock.estimated &&
         std::fabs(r - clock.slope * p) <= std::max(kStepFrames, 3.0 * clock.resolution_ppm * 1e-6 * p);
}

void SweepRecorder::compare_aligned(const std::vector<double>& period, const std::vector<double>& previous,
                                    double& r, double& diff) const {
  using Complex = std::complex<double>;
  // Zero-padded past the largest shift looked for (2000 ppm of the period), so that the
  // correlation does not wrap.
  const auto reach = static_cast<int64_t>(std::ceil(2e-3 * static_cast<double>(p_))) + 4;
  // A length whose only prime factors are 2, 3, 5 and 7: FFTW transforms it quickly.
  int64_t size = compared_ + reach;
  for (;; ++size) {
    int64_t rest = size;
    for (int64_t f : {2, 3, 5, 7}) {
      while (rest % f == 0) rest /= f;
    }
    if (rest == 1) break;
  }
  const int n = static_cast<int>(size);
  std::vector<double> a(static_cast<size_t>(n), 0.0), b(static_cast<size_t>(n), 0.0), t(static_cast<size_t>(n));
  std::copy(period.begin(), period.begin() + compared_, a.begin());
  std::copy(previous.begin(), previous.begin() + compared_, b.begin());
  const size_t bins = static_cast<size_t>(n / 2 + 1);
  std::vector<Complex> fa(bins), fb(bins), c(bins);
  auto forward = [n](std::vector<double>& in, std::vector<Complex>& out) {
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
  };
  auto backward = [n, &t](std::vector<Complex> in) {
    fftw_plan plan = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(in.data()), t.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
  };
  forward(a, fa);
  forward(b, fb);
  for (size_t k = 0; k < bins; ++k) c[k] = fa[k] * std::conj(fb[k]);
  backward(c);
  int64_t best = 0;
  for (int64_t lag = -reach + 1; lag < reach; ++lag) {
    if (t[static_cast<size_t>((lag + n) % n)] > t[static_cast<size_t>((best + n) % n)]) best = lag;
  }
  // d_p(m) = d_(p-1)(m - r): C = |B|^2 e^(-j w r); r from the phase's weighted slope about r0.
  r = static_cast<double>(best);
  for (int round = 0; round < 3; ++round) {
    double num = 0.0, den = 0.0;
    for (size_t k = 1; k < bins; ++k) {
      const double w = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
      const double m = std::abs(c[k]);
      num += m * w * std::arg(c[k] * std::polar(1.0, w * r));
      den += m * w * w;
    }
    if (den > 0.0) r -= num / den;
  }
  // d_(p-1) shifted by r, against d_p.
  for (size_t k = 0; k < bins; ++k) {
    const double w = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    c[k] = fb[k] * std::polar(1.0 / static_cast<double>(n), -w * r);
  }
  backward(c);
  diff = 0.0;
  for (int64_t i = 0; i < compared_; ++i) {
    const double e = period[static_cast<size_t>(i)] - t[static_cast<size_t>(i)];
    diff += e * e;
  }
  diff /= static_cast<double>(compared_);
}

std::vector<double> SweepRecorder::average() const {
  if (kept_ == 0) return {};
  std::vector<double> a(sum_);
  for (double& v : a) v /= static_cast<double>(kept_);
  return a;
}

}  // namespace lmsview::measure
