#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model.h"
#include "text_format.h"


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

bool start_before_data(std::span<const float> w, int64_t start, int64_t peak_index, double rate_hz) {
  const int64_t lead = taps_at(kStartLeadSeconds, rate_hz);
  if (start >= lead) return false;
  if (peak_index - start >= lead) return true;
  const auto n = static_cast<int64_t>(w.size());
  const int64_t from = std::min(n, peak_index + taps_at(kSeparateArrivalSeconds, rate_hz) + 1);
  const int64_t to = std::min(n, from + taps_at(kDistinctArrivalSeconds, rate_hz));
  const double peak = static_cast<double>(w[static_cast<size_t>(peak_index)]);
  return mean_square(w, from, to) > peak * peak * std::pow(10.0, -kDistinctArrivalDb / 10.0);
}

std::string start_before_data_reason(const Analysis& a) {
  return format("EDT, T20, T30, C50, C80, D50, Ts withheld: the response starts at tap %lld, with less than %.0f ms "
                "of quiet before it and no lone arrival there: its sound began before the data did, and the energy "
                "before tap 0 is missing from every sum",
                static_cast<long long>(a.start), 1000.0 * kStartLeadSeconds);
}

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
  for (int64_t i = f.begin; i < f.begin + f.count; ++i) f.exact_zeros += w[static_cast<size_t>(i)] == 0.0f ? 1 : 0;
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

std::optional<DecayFit> fit_decay(const Decay& decay, const FitWindow& window, int64_t from) {
  const auto& edc = decay.edc_db;
  const auto first_at_or_below = [&](double level) -> int64_t {
    for (auto k = static_cast<size_t>(std::max<int64_t>(0, from - decay.start)); k < edc.size(); ++k) {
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

int64_t data_end(std::span<const float> w, int64_t peak_index, double rate_hz) {
  auto n = static_cast<int64_t>(w.size());
  while (n > 0 && w[static_cast<size_t>(n - 1)] == 0.0f) --n;
  const int64_t silence = std::max<int64_t>(1, taps_at(kDigitalSilenceSeconds, rate_hz));
  int64_t run = 0;
  for (int64_t i = std::max<int64_t>(0, peak_index); i < n; ++i) {
    run = w[static_cast<size_t>(i)] == 0.0f ? run + 1 : 0;
    if (run >= silence) return i + 1 - run;
  }
  return n;
}

namespace {

// A line level(t) = intercept + slope t (dB, t in s from the start) through block levels.
struct Line {
  bool ok = false;
  double intercept = 0.0, slope = 0.0;
  double at(double t) const { return intercept + slope * t; }
};

Line fit_blocks(const std::vector<double>& level_db, const std::vector<double>& time_s, size_t from, size_t to) {
  Line l;
  if (to > level_db.size() || to < from + 2) return l;
  double mt = 0.0, ml = 0.0;
  const auto count = static_cast<double>(to - from);
  for (size_t k = from; k < to; ++k) {
    mt += time_s[k];
    ml += level_db[k];
  }
  mt /= count;
  ml /= count;
  double stt = 0.0, stl = 0.0;
  for (size_t k = from; k < to; ++k) {
    stt += (time_s[k] - mt) * (time_s[k] - mt);
    stl += (time_s[k] - mt) * (level_db[k] - ml);
  }
  l.slope = stl / stt;
  l.intercept = ml - l.slope * mt;
  l.ok = l.slope < 0.0 && std::isfinite(l.intercept);
  return l;
}

// The outcome of the iterative noise-floor and crossing-point estimate (see energy_decay()).
struct Crossing {
  bool found = false;
  double noise = 0.0;   // mean square
  int64_t at = 0;       // absolute tap
  double tau_taps = 0.0;
};

Crossing lundeby(std::span<const float> w, int64_t start, int64_t n, double rate_hz, double bandwidth_hz) {
  Crossing c;
  const int64_t block = std::max<int64_t>(1, taps_at(kDecayBlockSeconds, rate_hz));
  std::vector<double> level_db, time_s;
  for (int64_t from = start; from + block <= n; from += block) {
    level_db.push_back(power_db(mean_square(w, from, from + block)));
    time_s.push_back((static_cast<double>(from - start) + 0.5 * static_cast<double>(block)) / rate_hz);
  }
  if (level_db.size() < 4) return c;
  const auto loudest = static_cast<size_t>(std::max_element(level_db.begin(), level_db.end()) - level_db.begin());
  const size_t after = level_db.size() - loudest;
  if (after < 4) return c;
  std::vector<double> late(level_db.begin() + static_cast<std::ptrdiff_t>(loudest + after / 2), level_db.end());
  std::nth_element(late.begin(), late.begin() + static_cast<std::ptrdiff_t>(late.size() / 2), late.end());
  double noise_db = late[late.size() / 2];
  if (!std::isfinite(noise_db)) return c;  // exact zeros inside the data: no noise to measure

  const auto first_block_at_or_below = [&](double level) {
    size_t k = loudest;
    while (k < level_db.size() && level_db[k] > level) ++k;
    return k;
  };
  const int64_t min_noise_taps = std::max<int64_t>(block, std::llround(kLundebyMinNoiseShare * static_cast<double>(n - start)));
  Line line;
  double crossing_s = -1.0;
  int64_t noise_from = n;
  for (int iteration = 0; iteration < kLundebyIterations; ++iteration) {
    size_t top = loudest;
    size_t bottom = first_block_at_or_below(noise_db + (iteration == 0 ? kLundebyFirstBottomDb : kLundebyBottomOverNoiseDb));
    if (iteration > 0) {
      const size_t late_top = first_block_at_or_below(noise_db + kLundebyTopOverNoiseDb);
      if (late_top + 2 <= bottom) top = late_top;
    }
    Line next = fit_blocks(level_db, time_s, top, bottom);
    if (!next.ok) next = fit_blocks(level_db, time_s, loudest, std::max(bottom, loudest + 3));
    if (!next.ok) break;
    line = next;
    const double t = (noise_db - line.intercept) / line.slope;
    // The noise from where the line lies kLundebyNoiseUnderLineDb under it, at least the last
    // share of the taps.
    const double quiet_s = t + kLundebyNoiseUnderLineDb / -line.slope;
    noise_from = std::min(n - min_noise_taps, start + std::max<int64_t>(0, std::llround(quiet_s * rate_hz)));
    noise_from = std::max(noise_from, start);
    const double noise = mean_square(w, noise_from, n);
    if (!(noise > 0.0)) break;
    const bool settled = crossing_s >= 0.0 && std::fabs(t - crossing_s) * rate_hz < static_cast<double>(block);
    crossing_s = t;
    noise_db = power_db(noise);
    if (settled) break;
  }
  if (!line.ok || crossing_s < 0.0) return c;
  crossing_s = (noise_db - line.intercept) / line.slope;
  // Does the measured noise stand over the line where it was measured? The line's mean power
  // over the same taps, in closed form.
  const double t0 = static_cast<double>(noise_from - start) / rate_hz, t1 = static_cast<double>(n - start) / rate_hz;
  if (!(t1 > t0)) return c;
  const double rate_per_s = line.slope * std::log(10.0) / 10.0;  // of power
  const double line_mean = std::pow(10.0, line.intercept / 10.0) * (std::exp(rate_per_s * t1) - std::exp(rate_per_s * t0)) / (rate_per_s * (t1 - t0));
  const double b = bandwidth_hz > 0.0 ? bandwidth_hz : rate_hz / 2.0;
  const double scatter_db = 10.0 / std::log(10.0) / std::sqrt(b * (t1 - t0));
  if (noise_db - power_db(line_mean) < std::max(kFloorOverLineDb, 3.0 * scatter_db)) return c;
  // And is it a floor, level rather than falling? The median block level of the region's first
  // third against its middle third's: a decay that runs on falls by its slope times a third of
  // the region. The last third is no part of it: a fade at the end of the file lies there, and
  // over a region of a second it pulls a later half's median down by a decibel or more (a fade
  // over the last 0.2 s of a 2 s response, the floor 40 dB down: the 500 Hz octave's floor
  // was taken for a decay still falling, and T30 read 6.85 s for 0.5 s).
  std::vector<double> first, middle;
  const auto region_block = static_cast<size_t>(std::max<int64_t>(0, noise_from - start) / block);
  const size_t region = level_db.size() - std::min(region_block, level_db.size());
  for (size_t k = region_block; k < level_db.size(); ++k) {
    const size_t third = 3 * (k - region_block) / region;
    if (third == 0) first.push_back(level_db[k]);
    if (third == 1) middle.push_back(level_db[k]);
  }
  if (first.empty() || middle.empty()) return c;
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  // The medians' own scatter: that of the block levels about a line through them (a narrow
  // band's 10 ms levels scatter by 2 dB and more, more than the energy's scatter over the
  // region says; the line keeps a decay's own fall out of it) over the root of their count,
  // times 1.25 for a median; three standard errors of the difference.
  const size_t parts = first.size() + middle.size();
  const Line trend = fit_blocks(level_db, time_s, region_block, region_block + parts);
  double spread = 0.0;
  for (size_t k = region_block; k < region_block + parts; ++k) {
    const double e = level_db[k] - (trend.intercept + trend.slope * time_s[k]);
    spread += e * e;
  }
  const double block_scatter_db =
      parts > 2 && std::isfinite(trend.intercept) ? std::sqrt(spread / static_cast<double>(parts - 2)) : 0.0;
  const double median_error_db = 1.2533 * block_scatter_db * std::sqrt(1.0 / static_cast<double>(first.size()) +
                                                                        1.0 / static_cast<double>(middle.size()));
  const double third_scatter_db = scatter_db * std::sqrt(3.0);
  if (median(first) - median(middle) >
      std::max({kFloorFallDb, 3.0 * std::sqrt(2.0) * third_scatter_db, 3.0 * median_error_db})) {
    return c;
  }
  c.found = true;
  c.noise = std::pow(10.0, noise_db / 10.0);
  c.at = std::clamp<int64_t>(start + std::llround(crossing_s * rate_hz), start + 1, n);
  c.tau_taps = 10.0 / (std::log(10.0) * -line.slope) * rate_hz;
  return c;
}

}  // namespace

Decay energy_decay(std::span<const float> w, int64_t start, float peak_value, double rate_hz, double bandwidth_hz,
                   bool cut_hint, int64_t fit_from, int64_t end) {
  Decay d;
  d.rate_hz = rate_hz;
  const int64_t n = end < 0 ? static_cast<int64_t>(w.size()) : std::min<int64_t>(end, static_cast<int64_t>(w.size()));
  d.start = start;
  d.fit_from = std::max(start, fit_from);
  d.end = start;
  const double peak_energy = static_cast<double>(peak_value) * peak_value;
  d.noise_level_db = std::numeric_limits<double>::quiet_NaN();  // until a floor is found
  const int64_t still = taps_at(kStillDecayingSeconds, rate_hz);
  if (n - start >= 2 * still) {
    const double end_level = mean_square(w, n - still, n), before = mean_square(w, n - 2 * still, n - still);
    if (end_level > 0.0 && before > 0.0) d.tail_fall_db = power_db(before / end_level);
  }

  const int64_t block = std::max<int64_t>(1, taps_at(kDecayBlockSeconds, rate_hz));
  const int64_t blocks = (n - start) / block;
  if (blocks < 1 || peak_energy == 0.0) {
    d.end = peak_energy > 0.0 ? n : start;  // shorter than a block: the sums take what there is
    return d;
  }
  const Crossing crossing = cut_hint ? Crossing{} : lundeby(w, start, n, rate_hz, bandwidth_hz);
  d.floor_found = crossing.found;
  d.still_decaying = !crossing.found;
  const auto block_db = [&](int64_t b) {
    const int64_t from = start + b * block;
    return power_db(mean_square(w, from, from + block));
  };
  // The range is measured from the loudest block: with a late strong reflection that is not
  // the first one.
  double loudest_db = block_db(0);
  double lowest_db = loudest_db;
  const int64_t kept_blocks = crossing.found ? std::max<int64_t>(1, (crossing.at - start) / block) : blocks;
  for (int64_t k = 1; k < kept_blocks; ++k) {
    const double level = block_db(k);
    loudest_db = std::max(loudest_db, level);
    lowest_db = std::min(lowest_db, level);
  }
  if (crossing.found) {
    d.end = crossing.at;
    d.noise_mean_square = crossing.noise;
    d.tail_tau_taps = crossing.tau_taps;
    d.noise_level_db = power_db(crossing.noise / peak_energy);
    d.decay_range_db = std::max(0.0, loudest_db - power_db(crossing.noise) - kNoiseMarginDb);
  } else {
    d.end = start + blocks * block;
    d.decay_range_db = loudest_db - block_db(blocks - 1);
    // The decay past the last tap, along the line through the blocks from 5 dB under the
    // loudest to the end (the same correction as past a crossing point): without it the curve
    // bends down at the cut and a cut response's EDT comes out short (2.1 s for 2.5 s, 23 dB
    // into a 2.3 s decay).
    std::vector<double> level_db, time_s;
    for (int64_t k = 0; k < blocks; ++k) {
      level_db.push_back(block_db(k));
      time_s.push_back((static_cast<double>(k) + 0.5) * static_cast<double>(block) / rate_hz);
    }
    size_t first = static_cast<size_t>(std::max_element(level_db.begin(), level_db.end()) - level_db.begin());
    while (first < level_db.size() && level_db[first] > loudest_db - kLateSlopeTopDb) ++first;
    const Line late = fit_blocks(level_db, time_s, first, level_db.size());
    if (late.ok && late.slope * static_cast<double>(blocks) * static_cast<double>(block) / rate_hz < -kLateSlopeTopDb) {
      d.tail_tau_taps = 10.0 / (std::log(10.0) * -late.slope) * rate_hz;
      d.cut_tail_energy = std::pow(10.0, late.at(static_cast<double>(d.end - start) / rate_hz) / 10.0) * d.tail_tau_taps;
    }
  }

  // Schroeder's backward integration, summed from the end so that the small late terms are
  // not lost against the large early ones; the noise taken out of each kept tap and the line's
  // energy past the crossing put in.
  std::vector<double> remaining(static_cast<size_t>(d.end - start));
  double sum = d.floor_found ? d.noise_mean_square * d.tail_tau_taps : d.cut_tail_energy;
  for (int64_t i = d.end - 1; i >= start; --i) {
    sum += static_cast<double>(w[i]) * w[i] - d.noise_mean_square;
    remaining[static_cast<size_t>(i - start)] = sum;
  }
  d.edc_db.resize(remaining.size());
  for (size_t k = 0; k < remaining.size(); ++k) d.edc_db[k] = remaining[k] > 0.0 ? power_db(remaining[k] / sum) : -kInf;

  if (d.decay_range_db >= kEdtDecayRangeDb) d.edt = fit_decay(d, kEdtWindow, d.fit_from);
  if (d.decay_range_db >= kT20DecayRangeDb) d.t20 = fit_decay(d, kT20Window, d.fit_from);
  if (d.decay_range_db >= kT30DecayRangeDb) d.t30 = fit_decay(d, kT30Window, d.fit_from);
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
  a.data_end = data_end(w, a.peak.index, rate_hz);
  const std::span<const float> data = w.first(static_cast<size_t>(a.data_end));
  a.noise = noise_floor(data, a.start, a.peak.index, rate_hz);  // the start lies at or before the first arrival
  a.next = next_separate_peak(data, a.peak.index, rate_hz);
  a.decay = energy_decay(data, a.start, a.peak.value, rate_hz);
  // An all-zero response has no start to judge.
  a.start_before_data = a.peak.value != 0.0f && start_before_data(data, a.start, a.peak.index, rate_hz);
  if (a.start_before_data) {
    a.decay.edt.reset();
    a.decay.t20.reset();
    a.decay.t30.reset();
    a.decay.withheld = start_before_data_reason(a);
  }
  return a;
}

}  // namespace lmsview::report
