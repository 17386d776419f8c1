#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model.h"


namespace lmsview::report {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
double power_db(double ratio) { return 10.0 * std::log10(ratio); }

double mean_square(std::span<const float> w, int64_t begin, int64_t end) {
  if (end <= begin) return 0.0;
  double sum = 0.0;
  for (int64_t i = begin; i < end; ++i) sum += static_cast<double>(w[i]) * w[i];
  return sum / static_cast<double>(end - begin);
}

}  // namespace

double taps_to_ms(double taps, double rate_hz) { return taps * 1000.0 / rate_hz; }

int64_t taps_at(double seconds, double rate_hz) { return std::llround(seconds * rate_hz); }

double amplitude_db(double ratio) { return 20.0 * std::log10(ratio); }

Peak find_peak(std::span<const float> w) {
  Peak p;
  if (w.empty()) return p;
  p.index = lmsview::peak_index(w.data(), static_cast<int64_t>(w.size()));
  p.value = w[static_cast<size_t>(p.index)];
  return p;
}

int64_t first_arrival(std::span<const float> w, int64_t peak_index, double peak_magnitude) {
  const double threshold = peak_magnitude * std::pow(10.0, kFirstArrivalThresholdDb / 20.0);
  for (int64_t i = 0; i < peak_index; ++i) {
    if (std::fabs(w[i]) >= threshold && w[i] != 0.0f) return i;
  }
  return peak_index;
}

int64_t iso_start(std::span<const float> w, int64_t peak_index) {
  const double peak = static_cast<double>(w[static_cast<size_t>(peak_index)]);
  const double threshold = peak * peak * std::pow(10.0, kIsoStartThresholdDb / 10.0);
  for (int64_t i = 0; i < peak_index; ++i) {
    const double v = w[static_cast<size_t>(i)];
    if (v * v >= threshold && v != 0.0) return i;
  }
  return peak_index;
}

NoiseFloor noise_floor(std::span<const float> w, int64_t first_arrival_index, int64_t peak_index, double rate_hz) {
  NoiseFloor f;
  const int64_t before = first_arrival_index - taps_at(kArrivalGuardSeconds, rate_hz);
  if (before >= taps_at(kMinNoiseSeconds, rate_hz)) {
    f.before_arrival = true;
    f.begin = 0;
    f.count = before;
  } else {
    const auto n = static_cast<int64_t>(w.size());
    f.begin = std::max(n - taps_at(kTailSeconds, rate_hz), peak_index + taps_at(kSeparateArrivalSeconds, rate_hz) + 1);
    f.count = std::max<int64_t>(0, n - f.begin);
  }
  f.rms = std::sqrt(mean_square(w, f.begin, f.begin + f.count));
  return f;
}

NextPeak next_separate_peak(std::span<const float> w, int64_t peak_index, double rate_hz) {
  NextPeak next;
  const int64_t separate = taps_at(kSeparateArrivalSeconds, rate_hz);
  float best = 0.0f;
  for (size_t i = 0; i < w.size(); ++i) {
    const auto k = static_cast<int64_t>(i);
    if (k >= peak_index - separate && k <= peak_index + separate) continue;
    if (std::fabs(w[i]) > best) {
      best = std::fabs(w[i]);
      next.index = k;
      next.value = w[i];
    }
  }
  return next;
}

std::optional<DecayFit> fit_decay(const Decay& decay, const FitWindow& window) {
  const auto& edc = decay.edc_db;
  const auto first_at_or_below = [&](double level) -> int64_t {
    for (auto k = static_cast<size_t>(decay.fit_from - decay.start); k < edc.size(); ++k) {
      if (edc[k] <= level) return static_cast<int64_t>(k);
    }
    return -1;
  };
  const int64_t a = first_at_or_below(window.top_db);
  const int64_t b = first_at_or_below(window.bottom_db);
  if (a < 0 || b < 0 || b - a < 1 || !std::isfinite(edc[b])) return std::nullopt;
  const double rate = decay.rate_hz;

  // Least squares of level (dB) on time (s), centred for accuracy.
  const double count = static_cast<double>(b - a + 1);
  double mean_t = 0.0, mean_l = 0.0;
  for (int64_t k = a; k <= b; ++k) {
    mean_t += static_cast<double>(k) / rate;
    mean_l += edc[k];
  }
  mean_t /= count;
  mean_l /= count;
  double stt = 0.0, stl = 0.0;
  for (int64_t k = a; k <= b; ++k) {
    const double dt = static_cast<double>(k) / rate - mean_t;
    stt += dt * dt;
    stl += dt * (edc[k] - mean_l);
  }
  const double slope = stl / stt;
  if (!(slope < 0.0)) return std::nullopt;
  DecayFit fit;
  fit.slope_db_per_s = slope;
  fit.intercept_db = mean_l - slope * mean_t;
  fit.rt_s = -60.0 / slope;
  fit.from = decay.start + a;
  fit.to = decay.start + b;
  return fit;
}

Decay energy_decay(std::span<const float> w, int64_t start, float peak_value, double rate_hz, double bandwidth_hz,
                   bool cut_hint, int64_t fit_from) {
  Decay d;
  d.rate_hz = rate_hz;
  const auto n = static_cast<int64_t>(w.size());
  d.start = start;
  d.fit_from = std::max(start, fit_from);
  d.end = start;
  const double peak_energy = static_cast<double>(peak_value) * peak_value;
  const int64_t tail = taps_at(kTailSeconds, rate_hz);
  const double noise = mean_square(w, std::max<int64_t>(0, n - tail), n);
  d.noise_level_db = peak_energy > 0.0 ? power_db(noise / peak_energy) : -kInf;
  const int64_t still = taps_at(kStillDecayingSeconds, rate_hz);
  if (n - start >= 2 * still) {
    const double last = mean_square(w, n - still, n), before = mean_square(w, n - 2 * still, n - still);
    if (last > 0.0 && before > 0.0) d.tail_fall_db = power_db(before / last);
    const double b = bandwidth_hz > 0.0 ? bandwidth_hz : rate_hz / 2.0;
    const double scatter_db = std::sqrt(2.0) * 10.0 / std::log(10.0) / std::sqrt(b * kStillDecayingSeconds);
    const double limit_db = std::max(kStillDecayingDb, 3.0 * scatter_db);
    d.still_decaying = d.tail_fall_db > limit_db || cut_hint;
  }

  const int64_t block = std::max<int64_t>(1, taps_at(kDecayBlockSeconds, rate_hz));
  const int64_t blocks = (n - start) / block;
  if (blocks < 1 || peak_energy == 0.0) return d;
  const auto block_db = [&](int64_t b) {
    const int64_t from = start + b * block;
    return power_db(mean_square(w, from, from + block));
  };
  // Where the tail still falls it is reverberation, not noise: the decay runs to the last tap.
  const double floor_db = d.still_decaying ? -kInf : power_db(noise) + kNoiseMarginDb;  // -inf without noise
  // The range is measured from the loudest block: with a late strong reflection that is not
  // the first one.
  double loudest_db = block_db(0);
  double last_kept_db = loudest_db;
  int64_t kept = 1;
  for (; kept < blocks; ++kept) {
    const double level = block_db(kept);
    if (level <= floor_db) break;
    last_kept_db = level;
    loudest_db = std::max(loudest_db, level);
  }
  d.decay_range_db = loudest_db - last_kept_db;
  d.end = start + kept * block;

  // Schroeder's backward integration, summed from the end so that the small late terms are
  // not lost against the large early ones.
  std::vector<double> remaining(static_cast<size_t>(d.end - start));
  double sum = 0.0;
  for (int64_t i = d.end - 1; i >= start; --i) {
    sum += static_cast<double>(w[i]) * w[i];
    remaining[static_cast<size_t>(i - start)] = sum;
  }
  d.edc_db.resize(remaining.size());
  for (size_t k = 0; k < remaining.size(); ++k) d.edc_db[k] = power_db(remaining[k] / sum);

  if (d.decay_range_db >= kEdtDecayRangeDb) d.edt = fit_decay(d, kEdtWindow);
  if (d.decay_range_db >= kT20DecayRangeDb) d.t20 = fit_decay(d, kT20Window);
  if (d.decay_range_db >= kT30DecayRangeDb) d.t30 = fit_decay(d, kT30Window);
  return d;
}

Analysis analyse(std::span<const float> w, double rate_hz) {
  Analysis a;
  a.rate_hz = rate_hz;
  if (w.empty()) return a;
  a.peak = find_peak(w);
  a.sub = subsample_peak(w, a.peak.index, Ends::kZero);
  a.first_arrival = first_arrival(w, a.peak.index, std::fabs(a.sub.value));
  a.w_first_arrival = w[static_cast<size_t>(a.first_arrival)];
  a.start = iso_start(w, a.peak.index);
  a.w_start = w[static_cast<size_t>(a.start)];
  a.noise = noise_floor(w, a.first_arrival, a.peak.index, rate_hz);
  a.next = next_separate_peak(w, a.peak.index, rate_hz);
  a.decay = energy_decay(w, a.start, a.peak.value, rate_hz);
  return a;
}

}  // namespace lmsview::report
