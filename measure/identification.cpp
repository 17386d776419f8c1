// Periodic-noise identification: see identification.h for the algorithm and its departures.
#include "identification.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace lmsview::measure {

PeriodicIdentification::PeriodicIdentification(const IdentificationSettings& settings)
    : s_(settings), L_(settings.taps), prediction_error_db_(std::numeric_limits<double>::infinity()) {
  if (L_ < kMinTaps || L_ > kMaxTaps) throw std::invalid_argument("model length out of range");
  if (s_.periods_per_set < 3) throw std::invalid_argument("a phase set takes at least three periods");
  const size_t n = static_cast<size_t>(L_);
  const size_t bins = n / 2 + 1;
  std::vector<std::complex<double>> X_(bins);  // the designed spectrum
  period_.assign(n, 0.0);
  previous_.assign(n, 0.0);
  for (int m = 0; m < kSets; ++m) {
    sums_[m].assign(n, 0.0);
    set_model_[m].assign(bins, {});
  }
  accumulated_.assign(bins, {});
  mean_.assign(n, 0.0);
  spectrum_.assign(bins, {});
  wd_.assign(n, 0.0);
  w_.assign(n, 0.0f);

  // Plans first: FFTW_ESTIMATE leaves the arrays alone, and plan creation is the one FFTW call
  // that is not thread-safe (the constructor runs before any other thread uses FFTW here).
  forward_ = fftw_plan_dft_r2c_1d(static_cast<int>(L_), mean_.data(),
                                  reinterpret_cast<fftw_complex*>(spectrum_.data()), FFTW_ESTIMATE);
  backward_ = fftw_plan_dft_c2r_1d(static_cast<int>(L_),
                                   reinterpret_cast<fftw_complex*>(spectrum_.data()), wd_.data(),
                                   FFTW_ESTIMATE);
  if (forward_ == nullptr || backward_ == nullptr) throw std::runtime_error("FFTW planning failed");

  // The flat spectrum: magnitude A in every bin, random phase; DC and Nyquist real. The sets
  // draw their phases one after the other from the one generator.
  rms_ = std::pow(10.0, s_.level_dbfs / 20.0);
  const double a = rms_ * std::sqrt(static_cast<double>(L_));
  std::mt19937_64 rng(s_.seed);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
  for (int m = 0; m < kSets; ++m) {
    for (size_t k = 0; k < bins; ++k) {
      const bool real_bin = k == 0 || (L_ % 2 == 0 && k == bins - 1);
      const double phi = phase(rng);
      X_[k] = real_bin ? std::complex<double>(std::cos(phi) < 0.0 ? -a : a, 0.0) : std::polar(a, phi);
    }
    // x = IFFT(X) / L (FFTW's backward transform is unnormalised). c2r destroys its input: copy.
    spectrum_ = X_;
    fftw_execute(static_cast<fftw_plan>(backward_));
    x_[m].resize(n);
    for (size_t i = 0; i < n; ++i) {
      x_[m][i] = static_cast<float>(wd_[i] / static_cast<double>(L_));
      x_peak_ = std::max(x_peak_, std::fabs(x_[m][i]));
    }
    // The divisor is the spectrum of what is really played, the float samples: dividing by the
    // ideal spectrum would leave their rounding (about 1e-8 of each tap) in every estimate.
    for (size_t i = 0; i < n; ++i) mean_[i] = static_cast<double>(x_[m][i]);
    fftw_execute(static_cast<fftw_plan>(forward_));
    inverse_x_[m].resize(bins);
    for (size_t k = 0; k < bins; ++k) {
      inverse_x_[m][k] = 1.0 / (spectrum_[k] * static_cast<double>(L_));  // and FFTW's 1/L
    }
  }
  std::fill(wd_.begin(), wd_.end(), 0.0);
  std::fill(mean_.begin(), mean_.end(), 0.0);
}

PeriodicIdentification::~PeriodicIdentification() {
  fftw_destroy_plan(static_cast<fftw_plan>(forward_));
  fftw_destroy_plan(static_cast<fftw_plan>(backward_));
}

void PeriodicIdentification::push(const float* d, int64_t count) {
  while (count > 0) {
    const int64_t take = std::min(count, L_ - pos_);
    double* dst = period_.data() + pos_;
    for (int64_t i = 0; i < take; ++i) {
      dst[i] = static_cast<double>(d[i]);
      // The first frame at which the microphone reached each level (the onset of the sound).
      const double m = std::fabs(dst[i]);
      while (next_level_ < kLevels && m >= level_linear(next_level_)) first_at_[next_level_++] = frames_ + i;
    }
    d += take;
    count -= take;
    pos_ += take;
    frames_ += take;
    if (pos_ == L_) complete_period();
  }
}

void PeriodicIdentification::skip(int64_t count) {
  lost_frames_ += count;
  while (count > 0) {
    const int64_t take = std::min(count, L_ - pos_);
    period_spoilt_ = true;
    count -= take;
    pos_ += take;
    frames_ += take;
    if (pos_ == L_) complete_period();
  }
}

void PeriodicIdentification::complete_period() {
  pos_ = 0;
  const double period_start = seconds() - static_cast<double>(L_) / static_cast<double>(s_.rate);
  const bool spoilt = period_spoilt_;
  period_spoilt_ = false;
  const int64_t index = frames_ / L_ - 1;  // of the period just completed
  // A turn's first period carries the previous set's tail; for a loop longer than L, as many
  // more periods as the loop wraps round.
  const bool turn_starts = index % s_.periods_per_set <= wraps_;
  const double inv_l = 1.0 / static_cast<double>(L_);
  double power = 0.0;
  for (double v : period_) power += v * v;
  power *= inv_l;
  // The sound arrived inside this period, after periods that heard (next to) nothing: the loop
  // is longer than the periods so far, and it has only now begun to fill. What was averaged of
  // the silence goes, without a change being reported: it is the start, late.
  const int64_t onset = onset_frame(std::sqrt(power) * kOnsetBelowRms);
  const bool sound_arrives = onset > index * L_ && quiet_so_far_ < power / 100.0;
  if (sound_arrives && k_total_ > 0) {
    for (int m = 0; m < kSets; ++m) {
      set_k_[m] = 0;
      fresh_[m] = false;
    }
    k_total_ = 0;
    k_ = 0;
    held_ = false;
    pending_ = false;
    pair_count_ = 0;
    noise_ = 0.0;
    spread_known_ = false;
    std::fill(w_.begin(), w_.end(), 0.0f);
    std::fill(wd_.begin(), wd_.end(), 0.0);
  }
  if (sound_arrives) wraps_ = onset / L_;
  if (!spoilt) quiet_so_far_ = std::max(quiet_so_far_, power);
  if (transient_ || spoilt || turn_starts || sound_arrives) {
    // The loop was still filling, or with the previous set's tail (or frames were lost): this
    // period is not the steady state, and the next one has no neighbour to be compared with.
    transient_ = false;
    have_previous_ = false;
    if (held_) {
      // No third period of that set follows to judge the held one: it joins its average
      // unjudged, as it would have with no odd one out.
      held_ = false;
      cur_ = held_set_;
      k_ = set_k_[cur_];
      for (int64_t i = 0; i < L_; ++i) sums_[cur_][static_cast<size_t>(i)] += previous_[static_cast<size_t>(i)];
      ++k_;
      estimate();
    }
    return;
  }
  cur_ = set_of_period(index);

  // The noise, from the difference of this period and the one before, whatever became of it:
  // for an unchanged path it is noise alone, of variance 2 s2. A slip or a burst spoils the
  // one or two differences that straddle it, so the smallest of the last few is taken.
  double pair = -1.0;  // this period's difference from the one before; -1: none
  if (have_previous_) {
    pair = 0.0;
    for (int64_t i = 0; i < L_; ++i) {
      const double diff = period_[i] - previous_[i];
      pair += diff * diff;
    }
    pair *= 0.5 * inv_l;
    pairs_[pair_count_ % kPairs] = pair;
    ++pair_count_;
    noise_ = pairs_[0];
    for (int64_t i = 1; i < std::min<int64_t>(pair_count_, kPairs); ++i) noise_ = std::min(noise_, pairs_[i]);
  }
  judge(period_start, power, pair);
  std::copy(period_.begin(), period_.end(), previous_.begin());
  have_previous_ = true;
}

// Compares the completed period with the average and adds it, drops it or restarts from it.
// The average is the current set's (a set's periods are compared with that set's alone).
void PeriodicIdentification::judge(double period_start, double power, double pair) {
  std::vector<double>& sum_ = sums_[cur_];
  k_ = set_k_[cur_];
  const bool fresh = fresh_[cur_];
  fresh_[cur_] = false;
  if (k_ == 0) {
    std::copy(period_.begin(), period_.end(), sum_.begin());
    k_ = 1;
    fresh_[cur_] = true;
    estimate();
    return;
  }
  const double inv_l = 1.0 / static_cast<double>(L_);

  // The second period was held back (below). With the third, all three differences are known
  // (d1 is sum_, d2 is previous_), and the odd one out among the first three periods can be
  // named, the noise being the smallest difference:
  //   none odd          d2 joins the average, d3 is judged as usual;
  //   d1 odd            the path changed after the first period (or it was disturbed: the
  //                     two cannot be told apart, and a change is the one never to hide): a
  //                     change, the average restarts from d2 and d3;
  //   d2 odd            a disturbance: the average is d1 and d3;
  //   all three differ  the path changed during the second period: the average restarts at d3.
  if (held_) {
    held_ = false;
    if (pair >= 0.0) {
      double p31 = 0.0;
      for (int64_t i = 0; i < L_; ++i) {
        const double diff = period_[i] - sum_[i];
        p31 += diff * diff;
      }
      p31 *= 0.5 * inv_l;
      const double n = std::min(noise_, p31);
      auto odd = [&](double difference) {
        return difference > s_.change_ratio * n && difference > s_.change_floor * power;
      };
      const bool d1_d2 = odd(held_pair_), d2_d3 = odd(pair), d1_d3 = odd(p31);
      if (d1_d2) {
        const double period_s = static_cast<double>(L_) / static_cast<double>(s_.rate);
        if (!d2_d3) {
          changes_.push_back({held_start_ - period_s});
          for (int64_t i = 0; i < L_; ++i) sum_[i] = previous_[i] + period_[i];
          k_ = 2;
          restart_others();
        } else if (!d1_d3) {
          ++disturbances_;
          for (int64_t i = 0; i < L_; ++i) sum_[i] += period_[i];
          k_ = 2;
        } else {
          changes_.push_back({held_start_});
          std::copy(period_.begin(), period_.end(), sum_.begin());
          k_ = 1;
          restart_others();
        }
        estimate();
        return;
      }
    }
    for (int64_t i = 0; i < L_; ++i) sum_[i] += previous_[i];
    ++k_;
  }

  // Residual of the new period against the running average, e = d - sum / K.
  const double inv_k = 1.0 / static_cast<double>(k_);
  double residual = 0.0;
  for (int64_t i = 0; i < L_; ++i) {
    const double e = period_[i] - sum_[i] * inv_k;  // e: prediction error of the model
    residual += e * e;
  }
  residual *= inv_l;
  // An exact loop (a digital wire) leaves no residual at all: floored at -300 dB, so that the
  // figure stays a number.
  prediction_error_db_ = power > 0.0 ? 10.0 * std::log10(std::max(residual / power, 1e-30))
                                     : -std::numeric_limits<double>::infinity();

  // The first comparison with a set's first period: at the start, with one difference only, the
  // noise is that difference itself and nothing can be out of line; for the other set, its first
  // period may have been the odd one. The period is held back, not averaged, until the next.
  if (fresh && k_ == 1 && pair >= 0.0) {
    held_ = true;
    held_set_ = cur_;
    held_pair_ = pair;
    held_start_ = period_start;
    return;
  }

  const double expected = noise_ * (1.0 + inv_k);
  const bool out_of_line = pair_count_ > 0 && residual > s_.change_ratio * expected &&
                           residual > s_.change_floor * power;
  if (out_of_line) {
    if (!pending_) {
      pending_ = true;  // dropped; the next period decides between disturbance and change
      pending_start_ = period_start;
      return;
    }
    // Two periods in a row disagree with the old average: the path has changed. If they agree
    // with each other (the change came before the first of them), both start the new average.
    pending_ = false;
    changes_.push_back({pending_start_});
    const bool both = pair >= 0.0 && pair <= s_.change_ratio * noise_;
    for (int64_t i = 0; i < L_; ++i) sum_[i] = period_[i] + (both ? previous_[i] : 0.0);
    k_ = both ? 2 : 1;
    restart_others();
    estimate();
    return;
  }
  if (pending_) {
    pending_ = false;
    ++disturbances_;
  }
  for (int64_t i = 0; i < L_; ++i) sum_[i] += period_[i];
  ++k_;
  estimate();
}

// The path changed: the other sets' averages are of the old path, and start again when their
// turn comes.
void PeriodicIdentification::restart_others() {
  for (int m = 0; m < kSets; ++m) {
    if (m == cur_) continue;
    set_k_[m] = 0;
    fresh_[m] = false;
  }
  spread_known_ = false;
}

// w = IFFT( sum over sets of FFT(sum_m) / X_m / K ) / L, with 1 / (X_m L) precomputed; and the
// spread between the sets' own models.
void PeriodicIdentification::estimate() {
  set_k_[cur_] = k_;
  k_total_ = 0;
  for (int m = 0; m < kSets; ++m) k_total_ += set_k_[m];
  const double inv_k = 1.0 / static_cast<double>(k_);
  double mp = 0.0;
  for (int64_t i = 0; i < L_; ++i) {
    const double v = sums_[cur_][static_cast<size_t>(i)] * inv_k;
    mp += v * v;
  }
  mean_power_ = mp / static_cast<double>(L_);
  // Only the current set's average changed: its spectrum is recomputed, the others are kept.
  std::copy(sums_[cur_].begin(), sums_[cur_].end(), mean_.begin());
  fftw_execute(static_cast<fftw_plan>(forward_));
  for (size_t k = 0; k < spectrum_.size(); ++k) set_model_[cur_][k] = spectrum_[k] * inverse_x_[cur_][k] * inv_k;
  const double inv_total = 1.0 / static_cast<double>(k_total_);
  for (size_t k = 0; k < spectrum_.size(); ++k) {
    std::complex<double> acc = 0.0;
    for (int m = 0; m < kSets; ++m) {
      if (set_k_[m] > 0) acc += set_model_[m][k] * static_cast<double>(set_k_[m]);
    }
    spectrum_[k] = acc * inv_total;
  }
  // The spread, by Parseval on the half spectrum (the bins other than DC and Nyquist twice).
  spread_known_ = set_k_[0] > 0 && set_k_[1] > 0;
  if (spread_known_) {
    double diff = 0.0, total = 0.0;
    const size_t bins = spectrum_.size();
    for (size_t k = 0; k < bins; ++k) {
      const double weight = (k == 0 || (L_ % 2 == 0 && k == bins - 1)) ? 1.0 : 2.0;
      diff += weight * std::norm(set_model_[0][k] - set_model_[1][k]);
      total += weight * std::norm(spectrum_[k]);
    }
    spread_ = total > 0.0 ? diff / total : 0.0;
    spread_noise_ = mean_power_ > 0.0
                        ? noise_ / mean_power_ *
                              (1.0 / static_cast<double>(set_k_[0]) + 1.0 / static_cast<double>(set_k_[1]))
                        : 0.0;
  }
  fftw_execute(static_cast<fftw_plan>(backward_));
  for (int64_t i = 0; i < L_; ++i) w_[i] = static_cast<float>(wd_[i]);
}

double PeriodicIdentification::level_linear(int index) {
  return std::pow(10.0, (static_cast<double>(index) + kLowestLevelDb) / 20.0);
}

int64_t PeriodicIdentification::onset_frame(double level) const {
  if (!(level > 0.0)) return -1;
  const int index = std::clamp(static_cast<int>(std::ceil(20.0 * std::log10(level) - kLowestLevelDb)), 0, kLevels - 1);
  return index < next_level_ ? first_at_[index] : -1;
}

int64_t PeriodicIdentification::loop_onset() const {
  if (k_total_ == 0) return -1;
  const double level = std::max(std::sqrt(mean_power_) * kOnsetBelowRms, 4.0 * std::sqrt(noise_));
  return onset_frame(level);
}

double PeriodicIdentification::snr_db() const {
  if (k_total_ == 0 || pair_count_ == 0) return std::numeric_limits<double>::quiet_NaN();
  const double signal = mean_power_ - noise_ / static_cast<double>(std::max<int64_t>(set_k_[cur_], 1));
  if (signal <= 0.0) return -std::numeric_limits<double>::infinity();
  if (noise_ <= 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise_);
}

double PeriodicIdentification::set_spread_db() const {
  if (!spread_known_) return std::numeric_limits<double>::infinity();
  const double d = 0.5 * (spread_ - spread_noise_);
  if (d <= 0.0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(d);
}

bool PeriodicIdentification::sets_disagree() const {
  return spread_known_ && spread_ > s_.change_ratio * spread_noise_ && set_spread_db() > s_.disagree_db;
}

double PeriodicIdentification::estimated_misalignment_db() const {
  if (k_total_ == 0 || pair_count_ == 0) return std::numeric_limits<double>::infinity();
  const double K = static_cast<double>(k_total_);
  const double signal = mean_power_ - noise_ / static_cast<double>(std::max<int64_t>(set_k_[cur_], 1));
  if (signal <= 0.0) return std::numeric_limits<double>::infinity();
  double m = noise_ / (K * signal);
  if (spread_known_ && spread_ > spread_noise_) {
    const double k0 = static_cast<double>(set_k_[0]), k1 = static_cast<double>(set_k_[1]);
    m += 0.5 * (spread_ - spread_noise_) * (k0 * k0 + k1 * k1) / (K * K);
  }
  return 10.0 * std::log10(std::max(m, 1e-30));  // floored like the prediction error
}

Trust PeriodicIdentification::trust() const {
  // Settled: at least two periods averaged (a period held back is not in the model).
  if (k_total_ < 2) return Trust::kOnePeriod;
  if (pending_) return Trust::kLastPeriodOutOfLine;
  if (sets_disagree()) return Trust::kSetsDisagree;
  const double m = estimated_misalignment_db();
  if (!(m <= s_.settled_db)) return Trust::kTooNoisy;  // an unknown (infinite) estimate too
  return Trust::kSettled;
}

bool PeriodicIdentification::response_found() const {
  if (k_total_ == 0) return false;
  const int64_t p = std::distance(
      wd_.begin(), std::max_element(wd_.begin(), wd_.end(),
                                    [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
  const double peak2 = wd_[static_cast<size_t>(p)] * wd_[static_cast<size_t>(p)];
  if (peak2 == 0.0) return false;
  // Per-tap variance of the estimate's noise: |w - h|^2 = s2 / (K rms^2) spread over L taps.
  // Before the noise is known (K = 1), the taps other than the peak stand in for it.
  double variance;
  if (pair_count_ > 0) {
    variance = noise_ / (static_cast<double>(k_total_) * rms_ * rms_ * static_cast<double>(L_));
  } else {
    double total = 0.0;
    for (double v : wd_) total += v * v;
    variance = (total - peak2) / static_cast<double>(L_ - 1);
  }
  return peak2 > s_.found_ratio * variance;
}

double misalignment_db(const std::vector<double>& w, const std::vector<double>& h) {
  double err = 0.0, ref = 0.0;
  const size_t n = std::max(w.size(), h.size());
  for (size_t i = 0; i < n; ++i) {
    const double wi = i < w.size() ? w[i] : 0.0;
    const double hi = i < h.size() ? h[i] : 0.0;
    err += (wi - hi) * (wi - hi);
    ref += hi * hi;
  }
  return 10.0 * std::log10(err / ref);
}

}  // namespace lmsview::measure
