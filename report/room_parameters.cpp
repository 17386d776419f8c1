#include "room_parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>

#include "text_format.h"

namespace lmsview::report {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A band's curve that is within this of the EDT's bottom at the start leaves too little of the
// EDT's range after it (see room_parameters()).
constexpr double kEdtShortcutDb = 1.0;
// The EDT's noise scatter is the spread of the EDTs of this many curves, each moved by one
// realisation of the noise's sums (see edt_noise_scatter()); the generator's seed is fixed, so
// that a file always gives the same figures. 64 draws put the spread within 18 % (two standard
// errors) of its own limit.
constexpr int kEdtScatterDraws = 64;
constexpr uint64_t kEdtScatterSeed = 28;
constexpr size_t kEdtScatterPoints = 4096;

double mean_square(std::span<const float> w, int64_t begin, int64_t end) {
  double sum = 0.0;
  for (int64_t i = begin; i < end; ++i) sum += static_cast<double>(w[static_cast<size_t>(i)]) * w[static_cast<size_t>(i)];
  return end > begin ? sum / static_cast<double>(end - begin) : 0.0;
}

// The energy past `end` (in tap units, sum of squares) and its first moment about `origin`,
// along the late decay's line; absent when the decay does not tell.
struct Tail {
  bool known = false;
  double energy = 0.0, moment = 0.0;
  // The same along the shallowest slope the block levels allow (two standard errors): what
  // decides whether a cut response's figure can be given.
  bool bounded = false;
  double energy_bound = 0.0, moment_bound = 0.0;
};

Tail cut_tail(std::span<const float> w, int64_t origin, int64_t end, double rate_hz) {
  const auto n = static_cast<int64_t>(w.size());
  Tail t;
  const int64_t block = std::max<int64_t>(1, taps_at(kDecayBlockSeconds, rate_hz));
  std::vector<double> level_db, time_s;  // per block from the origin to the cut
  for (int64_t from = origin; from + block <= end; from += block) {
    level_db.push_back(10.0 * std::log10(mean_square(w, from, from + block)));
    time_s.push_back((static_cast<double>(from - origin) + 0.5 * static_cast<double>(block)) / rate_hz);
  }
  if (level_db.empty()) return t;
  const auto loudest = std::max_element(level_db.begin(), level_db.end());
  size_t first = static_cast<size_t>(loudest - level_db.begin());
  while (first < level_db.size() && level_db[first] > *loudest - kLateSlopeTopDb) ++first;
  double slope = 0.0, level_at_cut = 0.0, slope_error = 0.0;
  const double cut_s = static_cast<double>(end - origin) / rate_hz;
  if (level_db.size() - std::min(first, level_db.size()) >= 3) {
    // Least squares through the late blocks.
    double mt = 0.0, ml = 0.0;
    const auto count = static_cast<double>(level_db.size() - first);
    for (size_t k = first; k < level_db.size(); ++k) {
      mt += time_s[k];
      ml += level_db[k];
    }
    mt /= count;
    ml /= count;
    double stt = 0.0, stl = 0.0;
    for (size_t k = first; k < level_db.size(); ++k) {
      stt += (time_s[k] - mt) * (time_s[k] - mt);
      stl += (time_s[k] - mt) * (level_db[k] - ml);
    }
    slope = stl / stt;
    level_at_cut = ml + slope * (cut_s - mt);
    double residual = 0.0;
    for (size_t k = first; k < level_db.size(); ++k) {
      const double e = level_db[k] - (ml + slope * (time_s[k] - mt));
      residual += e * e;
    }
    slope_error = count > 2.0 ? std::sqrt(residual / (count - 2.0) / stt) : 0.0;
  } else if (end + block <= n) {
    // Too few blocks for a line: the decay fell from the loudest block to the first block past
    // the cut within that time, so it falls at least that fast.
    const double next_db = 10.0 * std::log10(mean_square(w, end, end + block));
    const double loudest_s = time_s[static_cast<size_t>(loudest - level_db.begin())];
    slope = (next_db - *loudest) / (cut_s + 0.5 * static_cast<double>(block) / rate_hz - loudest_s);
    level_at_cut = next_db;
  }
  if (!(slope < 0.0) || !std::isfinite(level_at_cut)) return t;
  // An energy density m exp(-t / tau) from the cut holds m tau and its moment m tau (cut + tau).
  const double m = std::pow(10.0, level_at_cut / 10.0);
  const auto along = [&](double s, double& energy, double& moment) {
    const double tau = 10.0 / (std::log(10.0) * -s) * rate_hz;  // in taps
    energy = m * tau;
    moment = m * tau * (static_cast<double>(end - origin) + tau);
  };
  t.known = true;
  along(slope, t.energy, t.moment);
  const double shallow = slope + 2.0 * slope_error;
  t.bounded = shallow < 0.0;
  if (t.bounded) along(shallow, t.energy_bound, t.moment_bound);
  return t;
}

struct Sums {
  double early50 = 0.0, early80 = 0.0, total = 0.0, moment = 0.0;
};

// The squared taps over [sum_start, end) less `noise` (a mean square) from each, the moment
// about `origin`.
Sums sums_of(std::span<const float> w, int64_t sum_start, int64_t origin, int64_t end, double rate_hz, double noise) {
  const int64_t b50 = taps_at(kEarly50Seconds, rate_hz), b80 = taps_at(kEarly80Seconds, rate_hz);
  Sums s;
  for (int64_t i = sum_start; i < end; ++i) {
    const double e = static_cast<double>(w[static_cast<size_t>(i)]) * w[static_cast<size_t>(i)] - noise;
    const int64_t k = i - origin;
    if (k < b50) s.early50 += e;
    if (k < b80) s.early80 += e;
    s.total += e;
    s.moment += e * static_cast<double>(k);
  }
  return s;
}

struct Figures {
  double c50, c80, d50, ts_taps;
};

Figures figures(const Sums& s) {
  return {10.0 * std::log10(s.early50 / (s.total - s.early50)), 10.0 * std::log10(s.early80 / (s.total - s.early80)),
          100.0 * s.early50 / s.total, s.moment / s.total};
}

// How much a figure moved, in dB (the ratio of two values for D50 and Ts).
double moved_db(double with, double without, bool is_db) {
  if (std::isinf(with) && std::isinf(without)) return 0.0;
  if (is_db) return std::fabs(with - without);
  if (with == without) return 0.0;
  return std::fabs(10.0 * std::log10(with / without));
}

// The decay range the ratios are held to: none for a response shorter than one block (a lone
// impulse), which has no decay to cut.
double range_rule(const Decay& d) {
  return d.floor_found || d.still_decaying ? d.decay_range_db : std::numeric_limits<double>::infinity();
}

}  // namespace

namespace {

// How far the noise still left in the sums moves each figure (one standard deviation). The
// noise is taken out as its mean square N, but its realisation stays: a tap of signal s and
// noise n adds 2 s n + n^2 - N, of variance 4 s^2 N + 2 N^2 where the noise is white. A band's
// noise B Hz wide holds about 2B independent values a second, so at R taps a second each sum's
// variance counts R / 2B times over. Propagated to first order, with e^2 = vE / E^2 + vL / L^2
// for the early and late sums and their variances: C = 10 log10(E / L) scatters by 4.34 e dB,
// D50 = E / (E + L) by D50 (1 - D50) e, and Ts = M / T, the moment over the total, by the share
// sqrt(vM / M^2 + vT / T^2 - 2 cMT / (M T)). Checked against the scatter of 16 noise
// realisations on one response: within a factor 0.8 to 1.6 in every band. (Left out: the
// scatter of N's own estimate, which moves every tap the same way.)
struct NoiseScatter {
  double c50_db, c80_db, d50_percent, ts_share;
};

NoiseScatter noise_scatter(std::span<const float> w, int64_t sum_start, int64_t origin, int64_t end, double rate_hz,
                           double bandwidth_hz, double noise, const Sums& whole) {
  const int64_t b50 = taps_at(kEarly50Seconds, rate_hz), b80 = taps_at(kEarly80Seconds, rate_hz);
  const double band = bandwidth_hz > 0.0 ? std::min(bandwidth_hz, 0.5 * rate_hz) : 0.5 * rate_hz;
  const double over = rate_hz / (2.0 * band);
  double v50 = 0.0, v80 = 0.0, vt = 0.0, vm = 0.0, cmt = 0.0;
  for (int64_t i = sum_start; i < end; ++i) {
    const double x2 = static_cast<double>(w[static_cast<size_t>(i)]) * w[static_cast<size_t>(i)];
    const double v = over * (4.0 * std::max(x2 - noise, 0.0) * noise + 2.0 * noise * noise);
    const auto k = static_cast<double>(i - origin);
    if (i - origin < b50) v50 += v;
    if (i - origin < b80) v80 += v;
    vt += v;
    vm += v * k * k;
    cmt += v * k;
  }
  const auto relative = [&](double early, double v_early) {
    const double late = whole.total - early, v_late = vt - v_early;
    return std::sqrt(v_early / (early * early) + v_late / (late * late));
  };
  const double db = 10.0 / std::log(10.0), d50 = whole.early50 / whole.total;
  const double m = whole.moment, t = whole.total;
  return {db * relative(whole.early50, v50), db * relative(whole.early80, v80),
          100.0 * d50 * (1.0 - d50) * relative(whole.early50, v50),
          std::sqrt(std::max(vm / (m * m) + vt / (t * t) - 2.0 * cmt / (m * t), 0.0))};
}

EnergyRatios ratios_of_sums(std::span<const float> w, int64_t sum_start, int64_t origin, int64_t end, double rate_hz,
                            bool response_cut, double noise, double tail_tau_taps, double decay_range_db,
                            double bandwidth_hz, double noise_bound) {
  const Sums kept = sums_of(w, sum_start, origin, end, rate_hz, noise);
  EnergyRatios r;
  if (!(kept.total > 0.0)) return {kNaN, kNaN, kNaN, kNaN, kNaN, ""};
  const auto ms = [&](double taps) { return taps_to_ms(taps, rate_hz); };
  if (decay_range_db < kEdtDecayRangeDb) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "C50, C80, D50, Ts withheld: %s; the decay range is %.1f dB, and the energy past "
                  "where the decay ends needs %.0f dB of it to be told",
                  response_cut ? "the taps end before the decay does" : "the decay meets its noise", decay_range_db,
                  kEdtDecayRangeDb);
    return {kNaN, kNaN, kNaN, kNaN, kNaN, buf};
  }
  if (!response_cut) {
    // The decay met the noise: the sums end there, with the noise taken out of every kept tap
    // and the decay's energy past the crossing (along its line, starting at the noise's level)
    // put in. Either alone errs: the energy past the crossing added to taps that still hold the
    // noise overshoots (C50 0.1 to 0.4 dB low with the noise 35 to 25 dB under the decay's
    // start), and the noise taken out without it undershoots.
    const double tail = noise * tail_tau_taps;
    Sums whole = kept;
    whole.total += tail;
    whole.moment += tail * (static_cast<double>(end - origin) + tail_tau_taps);
    const Figures k = figures(whole), without = figures(kept);
    r = {k.c50, k.c80, k.d50, ms(k.ts_taps), kNaN, ""};
    // A floor so high that the decay's energy past it moves a figure by kCutLimitDb or more
    // leaves that figure to the extrapolation: withheld.
    std::string names;
    const auto check = [&](const char* name, double& value, double with, double without_tail, bool is_db) {
      if (moved_db(with, without_tail, is_db) < kCutLimitDb) return;
      value = kNaN;
      names += names.empty() ? name : std::string(", ") + name;
    };
    check("C50", r.c50_db, k.c50, without.c50, true);
    check("C80", r.c80_db, k.c80, without.c80, true);
    check("D50", r.d50_percent, k.d50, without.d50, false);
    check("Ts", r.ts_ms, k.ts_taps, without.ts_taps, false);
    // Where the noise's own scatter (two standard deviations) could move a figure by its limit
    // (kScatterLimits) or more, the figure is the noise's as much as the room's: withheld.
    const NoiseScatter sc = noise_scatter(w, sum_start, origin, end, rate_hz, bandwidth_hz, noise, whole);
    std::string scattered;
    const auto scatter_check = [&](const char* name, double& value, double sigma, double limit, const char* unit) {
      if (std::isnan(value) || !(2.0 * sigma >= limit)) return;
      value = kNaN;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%s +-%.1f%s", scattered.empty() ? "" : ", ", name, 2.0 * sigma, unit);
      scattered += buf;
    };
    scatter_check("C50", r.c50_db, sc.c50_db, kScatterLimits.c_db, " dB");
    scatter_check("C80", r.c80_db, sc.c80_db, kScatterLimits.c_db, " dB");
    scatter_check("D50", r.d50_percent, sc.d50_percent, kScatterLimits.d50_percent, " %");
    scatter_check("Ts", r.ts_ms, 100.0 * sc.ts_share, 100.0 * kScatterLimits.ts_share, " %");
    if (!names.empty()) {
      char buf[200];
      std::snprintf(buf, sizeof buf, " withheld: the decay meets its noise so early that its energy past that point "
                    "(%.1f dB of the whole) moves them by %.1f dB or more", 10.0 * std::log10(tail / whole.total), kCutLimitDb);
      r.withheld = names + buf;
    }
    if (!scattered.empty()) {
      r.withheld += r.withheld.empty() ? "" : "; ";
      r.withheld += scattered;
      r.withheld += " withheld: the noise left in the sums scatters them that far (two standard deviations)";
    }
    return r;
  }

  const Tail tail = cut_tail(w, origin, end, rate_hz);
  if (!tail.known) {
    r = {kNaN, kNaN, kNaN, kNaN, kNaN,
         "C50, C80, D50, Ts withheld: the taps end before the decay does, and the decay is too short to "
         "extrapolate the energy past their end"};
    return r;
  }
  Sums whole = kept, bound = kept;
  whole.total += tail.energy;
  whole.moment += tail.moment;
  bound.total += tail.energy_bound;
  bound.moment += tail.moment_bound;
  const Figures a = figures(kept), b = figures(whole), c = figures(bound);
  r.c50_db = b.c50;
  r.c80_db = b.c80;
  r.d50_percent = b.d50;
  r.ts_ms = ms(b.ts_taps);
  r.cut_energy_db = 10.0 * std::log10(tail.energy / whole.total);
  std::string names;
  // A cut response's figure is given where the tail along the shallowest slope the decay allows
  // moves it by less than kCutLimitDb.
  const auto check = [&](const char* name, double& value, double with, double without, bool is_db) {
    if (tail.bounded && moved_db(with, without, is_db) < kCutLimitDb) return;
    value = kNaN;
    names += names.empty() ? name : std::string(", ") + name;
  };
  check("C50", r.c50_db, c.c50, a.c50, true);
  check("C80", r.c80_db, c.c80, a.c80, true);
  check("D50", r.d50_percent, c.d50, a.d50, false);
  check("Ts", r.ts_ms, c.ts_taps, a.ts_taps, false);
  if (!names.empty()) {
    char buf[200];
    std::snprintf(buf, sizeof buf, " withheld: the taps end before the decay does; the energy past their end "
                  "(%.1f dB of the whole, extrapolated along the decay) moves them by %.1f dB or more", r.cut_energy_db,
                  kCutLimitDb);
    r.withheld = names + buf;
  }
  if (noise_bound > 0.0) {
    // The other reading of the same taps: they end in noise of the last taps' level, with no
    // decay past them.
    const Sums as_noise = sums_of(w, sum_start, origin, end, rate_hz, noise_bound);
    const Figures n = figures(as_noise);
    std::string unsure;
    // Moved as far as the noise's scatter may move them (kScatterLimits).
    const auto reading = [&](const char* name, double& value, double moved, double limit) {
      if (std::isnan(value) || (as_noise.total > 0.0 && std::fabs(moved) < limit)) return;
      value = kNaN;
      unsure += unsure.empty() ? name : std::string(", ") + name;
    };
    reading("C50", r.c50_db, n.c50 - b.c50, kScatterLimits.c_db);
    reading("C80", r.c80_db, n.c80 - b.c80, kScatterLimits.c_db);
    reading("D50", r.d50_percent, n.d50 - b.d50, kScatterLimits.d50_percent);
    reading("Ts", r.ts_ms, n.ts_taps / b.ts_taps - 1.0, kScatterLimits.ts_share);
    if (!unsure.empty()) {
      char buf[240];
      std::snprintf(buf, sizeof buf, " withheld: the band meets no noise floor where the response does, and its last "
                    "%.0f ms, taken as noise, move them as far as noise may (%.1f dB, %.0f points, %.0f %%)",
                    1000.0 * kStillDecayingSeconds, kScatterLimits.c_db, kScatterLimits.d50_percent,
                    100.0 * kScatterLimits.ts_share);
      r.withheld += r.withheld.empty() ? "" : "; ";
      r.withheld += unsure + buf;
    }
  }
  return r;
}

// The mean square of the last kStillDecayingSeconds of x before `end` (none before `from`): for
// a band without a floor in a response that is not cut, an upper bound of its noise (the floor
// search missed the band's floor, or the band still decays there).
double last_taps_bound(std::span<const float> x, int64_t from, int64_t end, double rate_hz) {
  const int64_t last = std::min<int64_t>(end - from, std::max<int64_t>(1, taps_at(kStillDecayingSeconds, rate_hz)));
  return last > 0 ? mean_square(x, end - last, end) : 0.0;
}

}  // namespace

double edt_noise_scatter(std::span<const float> x, const Decay& d, double bandwidth_hz, int64_t from, bool response_cut) {
  if (!d.edt || d.end <= d.start || (!d.floor_found && response_cut)) return 0.0;
  const double noise = d.floor_found ? d.noise_mean_square : last_taps_bound(x, d.start, d.end, d.rate_hz);
  const double taken_out = d.noise_mean_square;  // what the curve subtracted from each tap
  const double band = bandwidth_hz > 0.0 ? std::min(bandwidth_hz, 0.5 * d.rate_hz) : 0.5 * d.rate_hz;
  const double over = d.rate_hz / (2.0 * band);
  // r: the curve's energy from each tap to the end, the tail past the crossing included (as
  // energy_decay() sums it); v: the variance the noise left in the taps adds to that sum, of
  // which each tap's own share is v[k] - v[k + 1].
  const auto length = static_cast<size_t>(d.end - d.start);
  std::vector<double> r(length + 1, 0.0), v(length + 1, 0.0);
  r[length] = d.floor_found ? noise * d.tail_tau_taps : d.cut_tail_energy;
  for (size_t k = length; k-- > 0;) {
    const double x2 = static_cast<double>(x[static_cast<size_t>(d.start) + k]) * x[static_cast<size_t>(d.start) + k];
    r[k] = r[k + 1] + x2 - taken_out;
    v[k] = v[k + 1] + over * (4.0 * std::max(x2 - noise, 0.0) * noise + 2.0 * noise * noise);
  }
  // The walks need the curve only down to where the EDT's line could end: past the first point
  // 20 dB down (twice the EDT's range) only their sum matters.
  size_t kept = 0;
  while (kept < length && r[kept] > 0.01 * r[0]) ++kept;
  kept = std::min(length, kept + 1);
  // Steps of a walk: one independent value per `over` taps (the noise's own correlation), the
  // variance within a step spread over its taps as each tap adds it.
  const auto step = static_cast<size_t>(std::max(1.0, std::floor(over)));
  std::mt19937_64 generator(kEdtScatterSeed);
  const auto gaussian = [&]() {  // Box-Muller from the generator's raw bits: the same draws everywhere
    constexpr double kScale = 1.0 / 9007199254740992.0;  // 2^-53
    const double u1 = (static_cast<double>(generator() >> 11) + 1.0) * kScale, u2 = static_cast<double>(generator() >> 11) * kScale;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  };
  // Each moved curve is fitted at every stride-th tap, at most kEdtScatterPoints of them: the
  // spread of the fits, not each fit's last digit, is wanted, and a long response's third
  // octaves would otherwise spend seconds on it.
  const size_t stride = (kept + kEdtScatterPoints - 1) / kEdtScatterPoints;
  Decay moved = d;
  moved.start = 0;
  moved.rate_hz = d.rate_hz / static_cast<double>(stride);
  moved.edc_db.resize((kept + stride - 1) / stride);
  const int64_t moved_from = (std::max<int64_t>(0, from - d.start) + static_cast<int64_t>(stride) - 1) / static_cast<int64_t>(stride);
  std::vector<double> walked(kept);
  double sum = 0.0, sum_squares = 0.0;
  for (int draw = 0; draw < kEdtScatterDraws; ++draw) {
    double walk = std::sqrt(v[kept]) * gaussian();  // everything past the kept taps at once
    for (size_t top = (kept - 1) / step * step + step; top > 0;) {
      const size_t bottom = top - step;
      const size_t hi = std::min(top, kept);
      const double share = v[bottom] - v[hi];
      const double g = share > 0.0 ? gaussian() / std::sqrt(share) : 0.0;
      for (size_t k = hi; k-- > bottom;) {
        walk += (v[k] - v[k + 1]) * g;
        walked[k] = r[k] + walk;
      }
      top = bottom;
    }
    if (!(walked[0] > 0.0)) return std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < moved.edc_db.size(); ++j) {
      const double e = walked[j * stride];
      moved.edc_db[j] = e > 0.0 ? 10.0 * std::log10(e / walked[0]) : -std::numeric_limits<double>::infinity();
    }
    const std::optional<DecayFit> fit = fit_decay(moved, kEdtWindow, moved_from);
    if (!fit) return std::numeric_limits<double>::infinity();
    sum += fit->rt_s;
    sum_squares += fit->rt_s * fit->rt_s;
  }
  const double n = kEdtScatterDraws, mean = sum / n;
  return std::sqrt(std::max(0.0, (sum_squares - n * mean * mean) / (n - 1.0))) / d.edt->rt_s;
}

EnergyRatios energy_ratios(std::span<const float> w, int64_t sum_start, int64_t origin, int64_t end, double rate_hz,
                           bool response_cut, double noise, double tail_tau_taps, double decay_range_db,
                           double bandwidth_hz, double noise_bound) {
  EnergyRatios r = ratios_of_sums(w, sum_start, origin, end, rate_hz, response_cut, noise, tail_tau_taps, decay_range_db,
                                  bandwidth_hz, noise_bound);
  // A band's sums begin up to its filter's spread ahead of the start. Where more of them lie
  // ahead of the start than after it (a response hardly longer than the spread) the energy's
  // centre can come out far before the start, which is no centre time: withheld. Otherwise a
  // centre within the spread of a direct sound at the start, which scatters around a few ms
  // either side of it, reads no earlier than the start.
  if (r.ts_ms < 0.0 && end - origin >= origin - sum_start) {
    r.ts_ms = 0.0;
  } else if (r.ts_ms < 0.0) {
    r.ts_ms = kNaN;
    r.withheld += std::string(r.withheld.empty() ? "" : "; ") +
                  "Ts withheld: the energy's centre lies before the start (the band filter's spread of so short a "
                  "response)";
  }
  return r;
}

namespace {

// An EDT that the noise left in its curve scatters by kScatterLimits.edt_share or more (two
// standard deviations) is the noise's as much as the room's: withheld, with the reason.
void withhold_scattered_edt(Decay& d, std::span<const float> x, double bandwidth_hz, int64_t from, bool response_cut) {
  const double sigma = edt_noise_scatter(x, d, bandwidth_hz, from, response_cut);
  if (!(2.0 * sigma >= kScatterLimits.edt_share)) return;
  d.edt.reset();
  d.edt_withheld = std::isfinite(sigma)
                       ? format("EDT +-%.0f %% withheld: the noise left in the decay curve scatters it that far (two "
                                "standard deviations)", 200.0 * sigma)
                       : "EDT withheld: the noise left in the decay curve can move it so far that no EDT can be fitted";
}

}  // namespace

RoomParameters room_parameters(std::span<const float> taps, const Analysis& a, const BandResolution& resolution) {
  RoomParameters p;
  p.resolution = &resolution;
  const double rate = a.rate_hz;
  // The taps past the end of the data (data_end()) are not the response.
  const std::span<const float> w = taps.first(static_cast<size_t>(std::clamp<int64_t>(a.data_end, 0, static_cast<int64_t>(taps.size()))));
  p.broadband.decay = a.decay;
  withhold_scattered_edt(p.broadband.decay, w, 0.0, p.broadband.decay.fit_from, a.decay.still_decaying);
  p.broadband.ratios = energy_ratios(w, a.decay.start, a.decay.start, a.decay.end, rate, a.decay.still_decaying,
                                     a.decay.noise_mean_square, a.decay.tail_tau_taps, range_rule(a.decay));
  for (const BandFilter& f : band_filters(rate, resolution)) {
    BandParameters out;
    out.nominal_hz = f.nominal_hz;
    out.mid_hz = f.mid_hz;
    // Zeros ahead of the taps, so that a band's spread of a direct sound at tap 0 has room.
    const int64_t spread = zero_phase_spread(f);
    std::vector<float> padded(static_cast<size_t>(spread), 0.0f);
    padded.insert(padded.end(), w.begin(), w.end());
    const int64_t origin = a.start + spread;

    const std::vector<float> backward = filter_time_reversed(f, padded);
    float top = 0.0f;
    for (const float v : backward) top = std::max(top, std::fabs(v));
    const double bw_threshold = static_cast<double>(top) * top * std::pow(10.0, kIsoStartThresholdDb / 10.0);
    int64_t decay_start = origin - spread;
    while (decay_start < origin && !(static_cast<double>(backward[static_cast<size_t>(decay_start)]) * backward[static_cast<size_t>(decay_start)] >= bw_threshold && bw_threshold > 0.0)) {
      ++decay_start;
    }
    // The curve counts the band's energy from its own start, so that the share of a direct
    // sound the backward filter moved ahead of the start stays at its top. T20 and T30 begin at
    // the start, from where a backward-filtered decay keeps the room's envelope; only where
    // that direct sound has already taken the EDT's 10 dB there do they begin at the loudest
    // tap before it (as they always did). The EDT is the band's own: its line begins at the
    // band's loudest tap from its own start to the start, the top of the band's direct sound
    // (or, without one, of the filter's rise, which the curve at its 0 dB would otherwise
    // hold as a flat stretch), so that a direct sound's drop counts in every band as it does
    // broadband. (The price: where the band's filter rings about as long as its decay, the
    // rise it puts ahead of the start counts too: a 0.2 s decay's EDT reads 0.245 s in the
    // 63 Hz octave, whose bandwidth times that time is 9.)
    int64_t loudest = decay_start;
    for (int64_t i = decay_start; i <= origin && i < static_cast<int64_t>(backward.size()); ++i) {
      if (std::fabs(backward[static_cast<size_t>(i)]) > std::fabs(backward[static_cast<size_t>(loudest)])) loudest = i;
    }
    const double bandwidth = f.upper_hz - f.lower_hz;
    out.decay = energy_decay(backward, decay_start, top, rate, bandwidth, a.decay.still_decaying, origin);
    const auto at_origin = static_cast<size_t>(origin - decay_start);
    if (at_origin < out.decay.edc_db.size() && out.decay.edc_db[at_origin] <= kEdtWindow.bottom_db + kEdtShortcutDb) {
      out.decay = energy_decay(backward, decay_start, top, rate, bandwidth, a.decay.still_decaying, loudest);
    }
    out.decay.edt.reset();
    if (out.decay.decay_range_db >= kEdtDecayRangeDb) out.decay.edt = fit_decay(out.decay, kEdtWindow, loudest);
    withhold_scattered_edt(out.decay, backward, bandwidth, loudest, a.decay.still_decaying);

    const std::vector<float> even = filter_zero_phase(f, padded);
    double peak = 0.0;
    for (const float v : even) peak = std::max(peak, static_cast<double>(v) * v);
    const double threshold = peak * std::pow(10.0, kIsoStartThresholdDb / 10.0);
    int64_t sum_start = origin - spread;
    while (sum_start < origin && !(static_cast<double>(even[static_cast<size_t>(sum_start)]) * even[static_cast<size_t>(sum_start)] >= threshold && threshold > 0.0)) {
      ++sum_start;
    }
    // A band without a floor in a response whose decay met its floor: its last taps bound its
    // noise (see energy_ratios()).
    const double noise_bound = !out.decay.floor_found && !a.decay.still_decaying
                                   ? last_taps_bound(even, origin, out.decay.end, rate)
                                   : 0.0;
    // The band's noise as measured after the backward filter: the zero-phase pair passes about
    // the same bandwidth at the same mid-band gain.
    out.ratios = energy_ratios(even, sum_start, origin, out.decay.end, rate, out.decay.still_decaying,
                               out.decay.noise_mean_square, out.decay.tail_tau_taps, range_rule(out.decay), bandwidth,
                               noise_bound);

    // Back to the taps' own indices.
    out.decay.start -= spread;
    out.decay.end -= spread;
    out.decay.fit_from -= spread;
    for (auto* fit : {&out.decay.edt, &out.decay.t20, &out.decay.t30}) {
      if (*fit) {
        (*fit)->from -= spread;
        (*fit)->to -= spread;
      }
    }
    p.bands.push_back(std::move(out));
  }
  // A response that starts before its data gives no energy figure (see start_before_data()).
  if (a.start_before_data) {
    const std::string reason = start_before_data_reason(a);
    const auto withhold = [&](BandParameters& b) {
      b.decay.edt.reset();
      b.decay.t20.reset();
      b.decay.t30.reset();
      b.decay.withheld = reason;
      b.decay.edt_withheld.clear();
      b.ratios = {kNaN, kNaN, kNaN, kNaN, kNaN, reason};
    };
    withhold(p.broadband);
    for (BandParameters& b : p.bands) withhold(b);
  }
  // The mid-frequency figures.
  const auto mid_mean = [&](auto&& figure) {
    double sum = 0.0;
    int count = 0;
    for (const BandParameters& b : p.bands) {
      if (b.nominal_hz < resolution.mid_lowest_hz || b.nominal_hz > resolution.mid_highest_hz) continue;
      const std::optional<DecayFit>& fit = figure(b);
      if (!fit) return kNaN;
      sum += fit->rt_s;
      ++count;
    }
    return count == resolution.mid_band_count ? sum / count : kNaN;
  };
  p.t30_mid_s = mid_mean([](const BandParameters& b) -> const std::optional<DecayFit>& { return b.decay.t30; });
  p.edt_mid_s = mid_mean([](const BandParameters& b) -> const std::optional<DecayFit>& { return b.decay.edt; });
  return p;
}

}  // namespace lmsview::report
