// The clock difference tracked and corrected: see clock_drift.h for the algorithm and its
// departures.
#include "clock_drift.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "clock_ppm.h"

namespace lmsview::measure {

namespace {

constexpr int kH = SincTable::kHalfWidth;

// I0, the modified Bessel function of the first kind, by its power series.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

double SincTable::reference(double x) {
  const double r = x / kHalfWidth;
  if (std::fabs(r) >= 1.0) return 0.0;
  const double b = 2.0 * kCutoff;
  const double sinc = x == 0.0 ? b : std::sin(std::numbers::pi * b * x) / (std::numbers::pi * x);
  return sinc * bessel_i0(kBeta * std::sqrt(1.0 - r * r)) / bessel_i0(kBeta);
}

SincTable::SincTable() : table_(static_cast<size_t>((kPhases + 1) * 2 * kH)) {
  for (int j = 0; j <= kPhases; ++j) {
    const double f = static_cast<double>(j) / kPhases;
    for (int t = 0; t < 2 * kH; ++t) {
      const int k = t - kH + 1;
      table_[static_cast<size_t>(j * 2 * kH + t)] = reference(f - k);
    }
  }
}

double SincTable::at(const float* s, double f) const {
  const double jf = f * kPhases;
  const int j = std::min(static_cast<int>(jf), kPhases - 1);
  const double a = jf - j;
  const double* row0 = table_.data() + static_cast<size_t>(j * 2 * kH);
  const double* row1 = row0 + 2 * kH;
  const float* first = s - kH + 1;
  double acc = 0.0;
  for (int t = 0; t < 2 * kH; ++t) {
    acc += static_cast<double>(first[t]) * (row0[t] + a * (row1[t] - row0[t]));
  }
  return acc;
}

ClockDrift::ClockDrift(const ClockDriftSettings& settings, const float* const* sets, int set_count)
    : s_(settings), L_(settings.taps) {
  if (L_ < 4 * kH || set_count < 1) throw std::invalid_argument("period too short for the clock tracker");
  const size_t bins = static_cast<size_t>(L_ / 2 + 1);
  band_bins_ = std::min<int64_t>(static_cast<int64_t>(std::floor(s_.band * static_cast<double>(L_))),
                                 static_cast<int64_t>(bins) - 1);
  period_.assign(static_cast<size_t>(L_), 0.0);
  correlation_.assign(static_cast<size_t>(L_), 0.0);
  spectrum_.assign(bins, {});
  h_.assign(static_cast<size_t>(band_bins_ + 1), {});
  refs_.resize(static_cast<size_t>(set_count));
  for (Reference& ref : refs_) ref.r = ref.sum = h_;
  ref_ = &refs_[0];
  cross_ = h_;
  forward_ = fftw_plan_dft_r2c_1d(static_cast<int>(L_), period_.data(),
                                  reinterpret_cast<fftw_complex*>(spectrum_.data()), FFTW_ESTIMATE);
  backward_ = fftw_plan_dft_c2r_1d(static_cast<int>(L_), reinterpret_cast<fftw_complex*>(spectrum_.data()),
                                   correlation_.data(), FFTW_ESTIMATE);
  if (forward_ == nullptr || backward_ == nullptr) throw std::runtime_error("FFTW planning failed");
  for (int m = 0; m < set_count; ++m) {
    for (int64_t i = 0; i < L_; ++i) period_[static_cast<size_t>(i)] = static_cast<double>(sets[m][i]);
    fftw_execute(static_cast<fftw_plan>(forward_));
    std::vector<std::complex<double>> inv(static_cast<size_t>(band_bins_ + 1));
    for (int64_t k = 0; k <= band_bins_; ++k) {
      const std::complex<double> x = spectrum_[static_cast<size_t>(k)];
      inv[static_cast<size_t>(k)] = std::norm(x) > 0.0 ? 1.0 / x : 0.0;
    }
    inverse_x_.push_back(std::move(inv));
  }
}

ClockDrift::~ClockDrift() {
  fftw_destroy_plan(static_cast<fftw_plan>(forward_));
  fftw_destroy_plan(static_cast<fftw_plan>(backward_));
}

void ClockDrift::push(const float* d, int64_t count, Sink& out) {
  raw_.insert(raw_.end(), d, d + count);
  raw_lost_.insert(raw_lost_.end(), static_cast<size_t>(count), uint8_t{0});
  raw_end_ += count;
  advance(out, false);
}

void ClockDrift::skip(int64_t count, Sink& out) {
  raw_.insert(raw_.end(), static_cast<size_t>(count), 0.0f);
  raw_lost_.insert(raw_lost_.end(), static_cast<size_t>(count), uint8_t{1});
  raw_end_ += count;
  lost_total_ += count;
  advance(out, false);
}

void ClockDrift::flush(Sink& out) { advance(out, true); }

void ClockDrift::advance(Sink& out, bool flushing) {
  while (measure_next()) {
  }
  const double behind = static_cast<double>((next_period_ - 3) * L_);
  double limit = std::max(0.0, behind);
  // Three observations before the first frame goes: the first periods are read on the quadratic
  // through them (a line through two misreads a wandering clock's first period by 0.01 frame).
  if (obs_.size() >= 3) limit = std::max(limit, std::floor(obs_.back().c) + 1.0);
  if (flushing) limit = std::numeric_limits<double>::infinity();
  emit(out, limit);
  // Forget the frames nobody reads again (the earliest of the next frame to pass on and the
  // next period to measure, less the interpolator's reach).
  const double first_n = std::min(static_cast<double>(n_out_), static_cast<double>(next_period_ * L_));
  const int64_t keep = static_cast<int64_t>(std::floor(first_n + delta(first_n))) - kH - 4;
  const int64_t drop = std::min<int64_t>(keep - raw_base_, static_cast<int64_t>(raw_.size()));
  if (drop > (int64_t{1} << 16)) {
    raw_.erase(raw_.begin(), raw_.begin() + drop);
    raw_lost_.erase(raw_lost_.begin(), raw_lost_.begin() + drop);
    raw_base_ += drop;
  }
}

bool ClockDrift::read(double pos, float& value) const {
  const double fl = std::floor(pos);
  const int64_t u0 = static_cast<int64_t>(fl);
  const double f = pos - fl;
  const int64_t first = u0 - kH + 1;
  if (first < raw_base_ && first + 2 * kH > 0 && raw_base_ > 0) return false;  // forgotten
  float around[2 * kH];
  const float* s;
  if (!filtering_ && f == 0.0 && u0 >= raw_base_ && u0 < raw_end_) {
    if (lost_total_ > 0 && raw_lost_[static_cast<size_t>(u0 - raw_base_)] != 0) return false;
    value = raw_[static_cast<size_t>(u0 - raw_base_)];
    return true;
  }
  if (first < raw_base_ || u0 + kH >= raw_end_) {
    // Before the stream began, or past its end: silence.
    for (int t = 0; t < 2 * kH; ++t) {
      const int64_t u = first + t;
      around[t] = u < raw_base_ || u >= raw_end_ ? 0.0f : raw_[static_cast<size_t>(u - raw_base_)];
    }
    s = around + kH - 1;
  } else {
    s = raw_.data() + (u0 - raw_base_);
  }
  if (lost_total_ > 0) {
    for (int64_t u = std::max(first, raw_base_); u <= std::min(u0 + kH, raw_end_ - 1); ++u) {
      if (raw_lost_[static_cast<size_t>(u - raw_base_)] != 0) return false;
    }
  }
  value = static_cast<float>(sinc_.at(s, f));
  return true;
}

void ClockDrift::emit(Sink& out, double limit) {
  out_.clear();
  int64_t lost = 0;
  auto send = [&]() {
    if (!out_.empty()) out.heard(out_.data(), static_cast<int64_t>(out_.size()));
    out_.clear();
    if (lost > 0) out.lost(lost);
    lost = 0;
  };
  while (static_cast<double>(n_out_) < limit) {
    const double pos = static_cast<double>(n_out_) + delta(static_cast<double>(n_out_));
    const int64_t u0 = static_cast<int64_t>(std::floor(pos));
    // Not heard yet; at the end (limit infinite), frames as heard while not resampling, and the
    // interpolator's reach past the last frame read as silence when resampling.
    const bool exact = !filtering_ && pos == std::floor(pos);
    const bool at_end = std::isinf(limit);
    if (u0 >= raw_end_ || (!exact && !at_end && u0 + kH >= raw_end_)) break;
    float v = 0.0f;
    if (read(pos, v)) {
      if (lost > 0) send();
      out_.push_back(v);
    } else {
      if (!out_.empty()) {
        out.heard(out_.data(), static_cast<int64_t>(out_.size()));
        out_.clear();
      }
      ++lost;
    }
    ++n_out_;
  }
  send();
}

double ClockDrift::steps_before(double n) const {
  double total = 0.0;
  for (const Step& st : steps_) {
    if (st.at <= n) total += st.size;
  }
  return total;
}

double ClockDrift::continuous(double n) const {
  const size_t m = obs_.size();
  if (m == 0) return 0.0;
  if (m == 1) return obs_[0].z;
  if (m == 2) {
    const Observation &a = obs_[0], &b = obs_[1];
    return a.z + (b.z - a.z) * (n - a.c) / (b.c - a.c);
  }
  // The quadratic through three neighbouring observations: from the one before n on, or the
  // last three past the end.
  const auto it = std::upper_bound(obs_.begin(), obs_.end(), n,
                                   [](double v, const Observation& o) { return v < o.c; });
  const size_t idx = static_cast<size_t>(it - obs_.begin());
  const size_t i0 = idx == 0 ? 0 : std::min(idx - 1, m - 3);
  const Observation &a = obs_[i0], &b = obs_[i0 + 1], &c = obs_[i0 + 2];
  return a.z * (n - b.c) * (n - c.c) / ((a.c - b.c) * (a.c - c.c)) +
         b.z * (n - a.c) * (n - c.c) / ((b.c - a.c) * (b.c - c.c)) +
         c.z * (n - a.c) * (n - b.c) / ((c.c - a.c) * (c.c - b.c));
}

double ClockDrift::delta(double n) const {
  return (filtering_ ? continuous(n) : 0.0) + steps_before(n);
}

void ClockDrift::observe(double c, double z) {
  obs_.push_back({c, z});
  if (std::fabs(z) > kStill) filtering_ = true;
}

bool ClockDrift::measure_next() {
  const int64_t p = next_period_;
  const double end = static_cast<double>((p + 1) * L_ - 1);
  if (static_cast<int64_t>(std::floor(end + continuous(end) + steps_before(end))) + kH + 2 >= raw_end_) return false;
  ++next_period_;
  if (p == 0 || p % s_.periods_per_set == 0) return true;  // the loop still fills with it
  const int set = static_cast<int>((p / s_.periods_per_set) % static_cast<int64_t>(inverse_x_.size()));
  ref_ = &refs_[static_cast<size_t>(set)];
  for (int64_t i = 0; i < L_; ++i) {
    const double n = static_cast<double>(p * L_ + i);
    float v = 0.0f;
    if (!read(n + continuous(n) + steps_before(n), v)) return true;  // lost frames: not measured
    period_[static_cast<size_t>(i)] = static_cast<double>(v);
  }
  fftw_execute(static_cast<fftw_plan>(forward_));
  double energy = 0.0;
  for (int64_t k = 1; k <= band_bins_; ++k) {
    h_[static_cast<size_t>(k)] = spectrum_[static_cast<size_t>(k)] * inverse_x_[static_cast<size_t>(set)][static_cast<size_t>(k)];
    energy += std::norm(h_[static_cast<size_t>(k)]);
  }
  if (!(energy > 0.0)) return true;  // a silent microphone tells nothing
  const double c = static_cast<double>(p * L_) + 0.5 * static_cast<double>(L_ - 1);
  const double guess = continuous(c) + steps_before(c);
  const bool rate_known = obs_.size() >= 2;
  auto restart_reference = [&]() {
    // A set's first reference is placed by the other set's, where the two sets give the same
    // response (a linear loop alone: coherence over kAcrossSets); else on the curve as guessed
    // (a second player, or distortion, makes them differ, and the delay between them means
    // nothing). A path change places it as guessed too.
    double placed = 0.0;
    Reference* own = ref_;
    if (obs_.size() >= 2 && restarts_ == seen_restarts_) {
      for (Reference& other : refs_) {
        if (&other == own || other.count == 0 || !other.known_rate) continue;
        ref_ = &other;
        double r = 0.0, coherence = 0.0;
        residual(r, coherence);
        if (coherence >= kAcrossSets && std::fabs(r) <= s_.slip_threshold) placed = r;
        break;
      }
    }
    seen_restarts_ = restarts_;
    ref_ = own;
    for (int64_t k = 1; k <= band_bins_; ++k) {
      const double w = 2.0 * std::numbers::pi / static_cast<double>(L_) * static_cast<double>(k);
      ref_->sum[static_cast<size_t>(k)] = ref_->r[static_cast<size_t>(k)] =
          h_[static_cast<size_t>(k)] * std::polar(1.0, w * placed);
    }
    ref_->count = 1;
    ref_->known_rate = rate_known;
    ref_->misfit = -1.0;
    observe(c, guess + placed - steps_before(c));
  };
  if (ref_->count == 0) {
    // The set's first period (or its first after a changed path): on the curve as guessed.
    if (obs_.empty()) first_period_ = p;
    restart_reference();
    return true;
  }
  double r = 0.0, coherence = 0.0;
  residual(r, coherence);
  const double misfit = 1.0 - coherence;
  const bool alike = coherence >= s_.min_coherence &&
                     !(ref_->misfit >= 0.0 && misfit > std::max(s_.misfit_floor, s_.misfit_jump * ref_->misfit));
  const double thr = s_.slip_threshold;
  if (held_) {
    held_ = false;
    if (alike && std::fabs(r) > thr && std::fabs(r - held_r_) < thr) {
      // The same step twice: a slip (a whole number of frames), or a path that changed.
      const double whole = std::round(r);
      if (std::fabs(r - whole) < 0.1) {
        const double at = static_cast<double>(held_period_ * L_);
        steps_.push_back({at, whole});
        slips_.push_back({at / static_cast<double>(s_.rate), static_cast<int64_t>(whole)});
        const double hc = static_cast<double>(held_period_ * L_) + 0.5 * static_cast<double>(L_ - 1);
        if (std::fabs(held_r_ - r) < 0.02) observe(hc, held_guess_ + held_r_ - steps_before(hc));
        observe(c, guess + r - steps_before(c));
        add_to_reference(r, true);
      } else {
        ++restarts_;
        forget_other_references();
        restart_reference();
      }
      unlike_ = 0;
      return true;
    }
    if (!(alike && std::fabs(r) <= thr)) {
      // Neither back in line nor the same step: this one waits in its turn.
      held_ = alike;
      held_period_ = p;
      held_r_ = r;
      held_guess_ = guess;
      if (!alike && ++unlike_ >= 2) {
        unlike_ = 0;
        ++restarts_;
        forget_other_references();
        restart_reference();
      }
      return true;
    }
    // Back in line: the held period was a disturbance, dropped.
  }
  if (!alike) {
    if (++unlike_ >= 2) {
      unlike_ = 0;
      ++restarts_;
      forget_other_references();
      restart_reference();
    }
    return true;
  }
  unlike_ = 0;
  if (rate_known && std::fabs(r) > thr) {
    held_ = true;
    held_period_ = p;
    held_r_ = r;
    held_guess_ = guess;
    return true;
  }
  observe(c, guess + r - steps_before(c));
  add_to_reference(r, rate_known);
  ref_->misfit = ref_->misfit < 0.0 ? misfit : 0.8 * ref_->misfit + 0.2 * misfit;
  if (obs_.size() == 2 && !ref_->known_rate) remeasure_first();
  return true;
}

// The path changed: the other sets' references are of the old one; each starts again from its
// next period.
void ClockDrift::forget_other_references() {
  for (Reference& ref : refs_) {
    if (&ref != ref_) ref.count = 0;
  }
}

// r: the delay of h_ relative to the reference (h_ = R e^(-j w r)), coherence: how alike.
void ClockDrift::residual(double& r, double& coherence) {
  std::fill(spectrum_.begin(), spectrum_.end(), std::complex<double>{});
  double eh = 0.0, er = 0.0;
  for (int64_t k = 1; k <= band_bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    cross_[i] = h_[i] * std::conj(ref_->r[i]);
    spectrum_[i] = cross_[i];
    eh += std::norm(h_[i]);
    er += std::norm(ref_->r[i]);
  }
  fftw_execute(static_cast<fftw_plan>(backward_));
  const auto peak = std::max_element(correlation_.begin(), correlation_.end());
  int64_t lag = peak - correlation_.begin();
  if (lag > L_ / 2) lag -= L_;
  r = static_cast<double>(lag);
  const double step = 2.0 * std::numbers::pi / static_cast<double>(L_);
  for (int iteration = 0; iteration < 3; ++iteration) {
    double num = 0.0, den = 0.0;
    for (int64_t k = 1; k <= band_bins_; ++k) {
      const double w = step * static_cast<double>(k);
      const std::complex<double> v = cross_[static_cast<size_t>(k)] * std::polar(1.0, w * r);
      const double weight = std::abs(v);
      num += weight * w * std::arg(v);
      den += weight * w * w;
    }
    if (!(den > 0.0)) break;
    r -= num / den;
  }
  std::complex<double> sum = 0.0;
  for (int64_t k = 1; k <= band_bins_; ++k) {
    sum += cross_[static_cast<size_t>(k)] * std::polar(1.0, step * static_cast<double>(k) * r);
  }
  coherence = eh > 0.0 && er > 0.0 ? std::abs(sum) / std::sqrt(eh * er) : 0.0;
}

// The reference is the mean of the periods measured with a known rate, each aligned to it; until
// there is one, the first period.
void ClockDrift::add_to_reference(double r, bool rate_known) {
  if (!rate_known) return;
  const double step = 2.0 * std::numbers::pi / static_cast<double>(L_);
  if (!ref_->known_rate) {
    std::fill(ref_->sum.begin(), ref_->sum.end(), std::complex<double>{});
    ref_->count = 0;
    ref_->known_rate = true;
  }
  for (int64_t k = 1; k <= band_bins_; ++k) {
    ref_->sum[static_cast<size_t>(k)] += h_[static_cast<size_t>(k)] * std::polar(1.0, step * static_cast<double>(k) * r);
  }
  ++ref_->count;
  const double inv = 1.0 / static_cast<double>(ref_->count);
  for (int64_t k = 1; k <= band_bins_; ++k) ref_->r[static_cast<size_t>(k)] = ref_->sum[static_cast<size_t>(k)] * inv;
}

// The loop delay's slope s (frames per output frame) as the microphone's rate (clock_ppm.h).
static double as_ppm(double s) { return ppm_of_loop_slope(s); }

double ClockDrift::ppm() const {
  if (obs_.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  const Observation &a = obs_[obs_.size() - 2], &b = obs_.back();
  return as_ppm((b.z - a.z) / (b.c - a.c));
}

double ClockDrift::mean_ppm() const {
  if (obs_.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  return as_ppm((obs_.back().z - obs_.front().z) / (obs_.back().c - obs_.front().c));
}

double ClockDrift::moved_frames() const {
  if (obs_.empty()) return 0.0;
  return obs_.back().z + steps_before(obs_.back().c);
}

double ClockDrift::reference_seconds() const {
  if (obs_.empty()) return std::numeric_limits<double>::quiet_NaN();
  return obs_.front().c / static_cast<double>(s_.rate);
}

}  // namespace lmsview::measure

namespace lmsview::measure {

// The rate is now known: the first period, read before it was and so stretched by the drift over
// its length (4.8 frames at 100 ppm and 48 kHz, which blurs its top octaves), is read again on
// the line through the two observations and becomes the reference. Nothing has been passed on
// yet, so its frames are still held, and its delay at its centre stays the reference instant's.
void ClockDrift::remeasure_first() {
  const int64_t p = first_period_;
  const int set = static_cast<int>((p / s_.periods_per_set) % static_cast<int64_t>(inverse_x_.size()));
  for (int64_t i = 0; i < L_; ++i) {
    const double n = static_cast<double>(p * L_ + i);
    float v = 0.0f;
    if (!read(n + continuous(n) + steps_before(n), v)) return;
    period_[static_cast<size_t>(i)] = static_cast<double>(v);
  }
  fftw_execute(static_cast<fftw_plan>(forward_));
  for (int64_t k = 1; k <= band_bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    ref_->sum[i] = ref_->r[i] = spectrum_[i] * inverse_x_[static_cast<size_t>(set)][i];
  }
  ref_->count = 1;
  ref_->known_rate = true;
}

}  // namespace lmsview::measure
