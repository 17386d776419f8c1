// The exponential sweep and its deconvolution: see sweep.h for the method and its departures.
#include "sweep.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "frequency_table.h"
#include "text_format.h"

namespace lmsview::measure {
namespace {

constexpr double kFadeOctaves = 1.0 / 12.0;    // each fade: the sweep's first / last twelfth of an octave
constexpr double kInBandRegularisation = 1e-6;  // eps in the band, relative to max |X|^2
constexpr double kHeardOverNoise = 2.0;         // a harmonic's power over the noise's: 3 dB
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The smallest n' >= n whose only prime factors are 2, 3, 5 and 7: FFTW transforms it quickly.
int64_t fast_size(int64_t n) {
  for (int64_t m = std::max<int64_t>(n, 1);; ++m) {
    int64_t r = m;
    for (int64_t p : {2, 3, 5, 7}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return m;
  }
}

// Forward real transform of `in` (length n) into n / 2 + 1 bins.
std::vector<std::complex<double>> forward(std::vector<double> in) {
  const int n = static_cast<int>(in.size());
  std::vector<std::complex<double>> out(static_cast<size_t>(n / 2 + 1));
  fftw_plan p = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  return out;
}

// Inverse of forward(), scaled by 1 / n. `in` is overwritten.
std::vector<double> backward(std::vector<std::complex<double>> in, int n) {
  std::vector<double> out(static_cast<size_t>(n));
  fftw_plan p = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(in.data()), out.data(), FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  for (double& v : out) v /= static_cast<double>(n);
  return out;
}

// Taps [start, start + count) of the cyclic h, zero-padded to n.
std::vector<double> cut(const std::vector<double>& h, int64_t start, int64_t count, int64_t n) {
  const int64_t p = static_cast<int64_t>(h.size());
  std::vector<double> w(static_cast<size_t>(n), 0.0);
  for (int64_t i = 0; i < count; ++i) w[static_cast<size_t>(i)] = h[static_cast<size_t>(((start + i) % p + p) % p)];
  return w;
}

// A Tukey window of n taps, its first and last n / 8 a half-Hann each: every window of
// distortion() is weighed by it, so that a ringing cut off at a window's edge does not leak over
// the whole band, and the linear response and a harmonic, cut alike about their arrivals, keep
// their ratio in a room. Its lead of R / 8 is the first taper.
std::vector<double> tukey(int64_t n) {
  std::vector<double> w(static_cast<size_t>(n), 1.0);
  const int64_t edge = n / 8;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t from_end = std::min(i, n - 1 - i);
    if (from_end < edge) {
      w[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(from_end) + 0.5) / static_cast<double>(edge));
    }
  }
  return w;
}

// The window's taps weighed, zero-padded to n.
std::vector<double> weighed(const std::vector<double>& taps, const std::vector<double>& w, int64_t n) {
  std::vector<double> out(static_cast<size_t>(n), 0.0);
  for (size_t i = 0; i < w.size() && i < taps.size(); ++i) out[i] = taps[i] * w[i];
  return out;
}

}  // namespace

double harmonic_advance(double seconds, double start_hz, double end_hz, int k) {
  return seconds * std::log(static_cast<double>(k)) / std::log(end_hz / start_hz);
}

double shortest_sweep(double start_hz, double end_hz, double response_s) {
  return response_s * std::log(end_hz / start_hz) / std::log(5.0 / 4.0);
}

std::string resolve_sweep(SweepSettings& s) {
  const double nyquist = 0.5 * static_cast<double>(s.rate);
  if (s.end_hz == 0.0) s.end_hz = 0.45 * static_cast<double>(s.rate);
  if (!(s.start_hz >= 1.0)) return format("--sweep-start must be 1 Hz or more, not %g", s.start_hz);
  if (!(s.end_hz <= 0.48 * static_cast<double>(s.rate))) {
    return format("--sweep-end %g Hz is too close to the Nyquist frequency (%g Hz at this rate): "
                  "at most %g Hz", s.end_hz, nyquist, 0.48 * static_cast<double>(s.rate));
  }
  // Two fades of a twelfth of an octave and a third of an octave between them: half an octave.
  if (!(s.end_hz >= s.start_hz * std::exp2(0.5))) {
    return format("--sweep-end %g Hz must lie at least half an octave over --sweep-start %g Hz", s.end_hz, s.start_hz);
  }
  const double shortest = shortest_sweep(s.start_hz, s.end_hz, s.response_s);
  const double step = std::log(s.end_hz / s.start_hz) / s.start_hz;  // T for f1 L = 1
  if (s.seconds == 0.0) {
    s.seconds = std::ceil(shortest / step - 1e-9) * step;
  } else if (s.seconds < shortest * (1.0 - 1e-9)) {
    return format("--sweep-seconds %g is too short for a %g s response: harmonics 4 and 5 would overlap "
                  "(from %g to %g Hz it takes %.2f s: --length x ln(end / start) / ln(5/4))",
                  s.seconds, s.response_s, s.start_hz, s.end_hz, shortest);
  }
  if (s.seconds > 600.0) return format("--sweep-seconds must be at most 600, not %g", s.seconds);
  s.seconds = std::ceil(s.seconds / step - 1e-9) * step;  // synchronised
  if (s.repeats < 1 || s.repeats > 1000) return "--sweeps must be a whole number from 1 to 1000";
  // The period (the sweep and its silence) in memory several times over, in double and complex.
  const double period_s = s.seconds + harmonic_advance(s.seconds, s.start_hz, s.end_hz, kHighestHarmonic) + s.response_s;
  if (period_s * static_cast<double>(s.rate) > static_cast<double>(kMaxSweepPeriod)) {
    return format("the sweep and its silence would take %.0f frames; at most %lld (memory and the transforms): "
                  "a shorter --length or --sweep-seconds", period_s * static_cast<double>(s.rate),
                  static_cast<long long>(kMaxSweepPeriod));
  }
  return {};
}

ExponentialSweep::ExponentialSweep(const SweepSettings& s) : s_(s) {
  const double rate = static_cast<double>(s.rate);
  sweep_frames_ = static_cast<int64_t>(std::llround(s.seconds * rate));
  taps_ = static_cast<int64_t>(std::llround(s.response_s * rate));
  const double t_total = s.seconds;
  const double silence = harmonic_advance(t_total, s.start_hz, s.end_hz, kHighestHarmonic) + s.response_s;
  const int64_t p = fast_size(sweep_frames_ + static_cast<int64_t>(std::ceil(silence * rate)));
  x_.assign(static_cast<size_t>(p), 0.0f);
  const double big_l = t_total / std::log(s.end_hz / s.start_hz);
  const double fade = big_l * std::log(2.0) * kFadeOctaves;
  const double a = std::sqrt(2.0) * std::pow(10.0, s.level_dbfs / 20.0);
  for (int64_t n = 0; n < sweep_frames_; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double phi = 2.0 * std::numbers::pi * s.start_hz * big_l * std::expm1(t / big_l);
    double w = 1.0;
    if (t < fade) w = 0.5 * (1.0 - std::cos(std::numbers::pi * t / fade));
    if (t_total - t < fade) w = std::min(w, 0.5 * (1.0 - std::cos(std::numbers::pi * (t_total - t) / fade)));
    x_[static_cast<size_t>(n)] = static_cast<float>(a * w * std::sin(phi));
    peak_ = std::max(peak_, std::fabs(static_cast<double>(x_[static_cast<size_t>(n)])));
  }
}

double ExponentialSweep::advance_frames(int k) const {
  return harmonic_advance(s_.seconds, s_.start_hz, s_.end_hz, k) * static_cast<double>(s_.rate);
}

double ExponentialSweep::analysis_low_hz() const { return s_.start_hz * std::exp2(kFadeOctaves); }
double ExponentialSweep::analysis_high_hz() const { return s_.end_hz * std::exp2(-kFadeOctaves); }

SweepResponse deconvolve(const ExponentialSweep& sweep, const std::vector<double>& d) {
  const int64_t p = sweep.period_frames();
  const double rate = static_cast<double>(sweep.settings().rate);
  std::vector<double> x(sweep.period().begin(), sweep.period().end());
  const std::vector<std::complex<double>> big_x = forward(std::move(x));
  std::vector<double> y(d.begin(), d.end());
  y.resize(static_cast<size_t>(p), 0.0);
  std::vector<std::complex<double>> big_h = forward(std::move(y));
  double most = 0.0;
  for (const auto& v : big_x) most = std::max(most, std::norm(v));
  const double f1 = sweep.settings().start_hz;
  const double f2 = sweep.settings().end_hz;
  const double edge = std::log(std::exp2(kFadeOctaves));  // the transition's width in ln f
  for (size_t i = 0; i < big_h.size(); ++i) {
    const double f = static_cast<double>(i) * rate / static_cast<double>(p);
    // How far into the fades, in ln f: 0 between them, 1 at the band's edges and outside.
    double out = 1.0;
    if (f > 0.0) {
      const double below = 1.0 + std::log(f1 / f) / edge;
      const double above = 1.0 + std::log(f / f2) / edge;
      out = std::clamp(std::max(below, above), 0.0, 1.0);
    }
    const double blend = 0.5 * (1.0 - std::cos(std::numbers::pi * out));
    const double eps = most * (kInBandRegularisation + (1.0 - kInBandRegularisation) * blend);
    big_h[i] = big_h[i] * std::conj(big_x[i]) / (std::norm(big_x[i]) + eps);
  }
  SweepResponse r;
  r.h = backward(std::move(big_h), static_cast<int>(p));
  const int64_t taps = sweep.response_taps();
  r.linear.resize(static_cast<size_t>(taps));
  for (int64_t i = 0; i < taps; ++i) r.linear[static_cast<size_t>(i)] = static_cast<float>(r.h[static_cast<size_t>(i)]);
  // The response as the noise's cyclic model holds it: what the band limit leaves before tap 0
  // (the 20 Hz edge's low-pass ringing round a direct sound only milliseconds after tap 0) goes to
  // the window's end, as a response of R taps repeated every R would have it. Cut off instead, it
  // left a broadband error of -43 dB against the noise's response.
  for (int64_t j = 1; j <= taps / 8; ++j) {
    r.linear[static_cast<size_t>(taps - j)] += static_cast<float>(r.h[static_cast<size_t>(p - j)]);
  }
  r.reading = read_model(r.linear);
  // Where the loop's sound really peaks: the stretch after the response's window up to the
  // silence's end holds only noise when the loop fits R; a peak there is a loop longer than R.
  {
    const int64_t reach = std::max(taps, p - sweep.sweep_frames());
    int64_t at = 0;
    for (int64_t i = 1; i < reach; ++i) {
      if (std::fabs(r.h[static_cast<size_t>(i)]) > std::fabs(r.h[static_cast<size_t>(at)])) at = i;
    }
    r.loop_peak = at;
  }
  {
    // The interpolation reads taps on both sides of the peak: from h, which holds the band
    // limit's ringing before tap 0 at its end, not from the linear window's far end.
    const int64_t half = taps / 2;
    const std::vector<double> around = cut(r.h, r.reading.latency - half, taps, taps);
    const ModelReading centred = read_model(std::vector<float>(around.begin(), around.end()));
    if (centred.latency == half) r.reading.latency_fine = centred.latency_fine - static_cast<double>(half) + static_cast<double>(r.reading.latency);
  }
  // A harmonic's window starts R / 8 before its arrival: an even harmonic comes out of the
  // non-linearity in quadrature (x^2 gives -cos 2 phi for sin phi), so its response is a
  // Hilbert-like kernel whose tails fall as 1 / t on both sides; cut 2 ms before the arrival,
  // the 125 Hz band read 1 dB low.
  const int64_t guard = taps / 8;
  r.lead = guard;
  for (int k = 2; k <= kHighestHarmonic; ++k) {
    const int64_t start = p - static_cast<int64_t>(std::llround(sweep.advance_frames(k))) - guard;
    r.harmonic[k] = cut(r.h, start, taps, taps);
  }
  // Noise alone lies between the linear response's end (R) and the earliest harmonic of all
  // (P - T: harmonic f2 / f1). The noise windows mirror the harmonic windows about tap 0:
  // [dt_k + lead - R, dt_k + lead) for k = 2..5, inside that stretch by the window rule (dt_2 >= 3.1 R,
  // the silence >= dt_5 + R). What reaches a harmonic's window that is not the harmonic (the
  // noise, and the linear response's ringing at the band's 20 Hz edge, which falls off with the
  // distance from it on both sides) reaches its mirror alike, so the floor holds both.
  for (int k = 2; k <= kHighestHarmonic; ++k) {
    const int64_t from = static_cast<int64_t>(std::llround(sweep.advance_frames(k))) + guard - taps;
    if (from < taps || from + taps > p - sweep.sweep_frames()) continue;  // a tiny R in frames
    r.noise.push_back(cut(r.h, from, taps, taps));
  }
  return r;
}

namespace {

// Power per frame of d - x * w over the bins from 16 f1 to the fade-out (heard_without_gap()),
// and the bins' share of all.
std::pair<double, double> unexplained(const ExponentialSweep& sweep, const std::vector<double>& d,
                                      const SweepResponse& r) {
  const int64_t p = sweep.period_frames();
  const int64_t taps = sweep.response_taps();
  std::vector<double> w(static_cast<size_t>(p), 0.0);
  auto keep = [&](int64_t start) {
    for (int64_t i = 0; i < taps; ++i) {
      const auto at = static_cast<size_t>(((start + i) % p + p) % p);
      w[at] = r.h[at];
    }
  };
  keep(-r.lead);
  for (int k = 2; k <= kHighestHarmonic; ++k) keep(p - static_cast<int64_t>(std::llround(sweep.advance_frames(k))) - r.lead);
  const auto big_w = forward(std::move(w));
  const auto big_x = forward(std::vector<double>(sweep.period().begin(), sweep.period().end()));
  std::vector<double> y(d.begin(), d.end());
  y.resize(static_cast<size_t>(p), 0.0);
  const auto big_y = forward(std::move(y));
  const double rate = static_cast<double>(sweep.settings().rate);
  const double low = 16.0 * sweep.settings().start_hz;
  const double high = sweep.analysis_high_hz();
  double sum = 0.0;
  int64_t bins = 0;
  for (size_t i = 1; i < big_y.size(); ++i) {
    const double f = static_cast<double>(i) * rate / static_cast<double>(p);
    if (f < low || f > high) continue;
    sum += 2.0 * std::norm(big_y[i] - big_x[i] * big_w[i]);  // the bin and its mirror
    ++bins;
  }
  const double n = static_cast<double>(p);
  return {sum / (n * n), static_cast<double>(bins) / static_cast<double>(big_y.size())};
}

}  // namespace

bool heard_without_gap(const ExponentialSweep& sweep, const std::vector<double>& d, double allowed) {
  const int64_t p = sweep.period_frames();
  const SweepResponse r = deconvolve(sweep, d);
  const auto [power, share] = unexplained(sweep, d, r);
  // The same sweep through the delay the response reads, exactly (a cyclic phase ramp).
  auto big_x = forward(std::vector<double>(sweep.period().begin(), sweep.period().end()));
  for (size_t i = 0; i < big_x.size(); ++i) {
    big_x[i] *= std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(i) * r.reading.latency_fine / static_cast<double>(p));
  }
  const std::vector<double> d0 = backward(std::move(big_x), static_cast<int>(p));
  const SweepResponse r0 = deconvolve(sweep, d0);
  if (!(std::fabs(r0.reading.peak) > 0.0)) return false;
  const double gain = r.reading.peak / r0.reading.peak;
  const double truncation = unexplained(sweep, d0, r0).first * gain * gain;
  return power <= 2.0 * truncation + allowed * share;
}

Distortion distortion(const ExponentialSweep& sweep, const SweepResponse& r) {
  const int64_t taps = sweep.response_taps();
  const int64_t n = fast_size(taps);
  const double bin_hz = static_cast<double>(sweep.settings().rate) / static_cast<double>(n);
  // The linear response from the same lead before tap 0 as the harmonics (a loop without delay
  // has half its band-limited impulse before tap 0).
  const std::vector<double> w = tukey(taps);
  const auto h1 = forward(weighed(cut(r.h, -r.lead, taps, taps), w, n));
  std::vector<double> noise(static_cast<size_t>(n / 2 + 1), 0.0);  // mean |N|^2 of the noise windows
  for (const auto& window : r.noise) {
    const auto nw = forward(weighed(window, w, n));
    for (size_t i = 0; i < noise.size(); ++i) noise[i] += std::norm(nw[i]) / static_cast<double>(r.noise.size());
  }
  std::vector<std::complex<double>> hk[kHighestHarmonic + 1];
  for (int k = 2; k <= kHighestHarmonic; ++k) hk[k] = forward(weighed(r.harmonic[k], w, n));
  const double low = sweep.analysis_low_hz();
  const double high = sweep.analysis_high_hz();
  const double sixth = std::exp2(1.0 / 6.0);
  Distortion out;
  for (int band = -30; band <= 20; ++band) {
    const double fc = 1000.0 * std::exp2(band / 3.0);
    const double lo = fc / sixth;
    const double hi = fc * sixth;
    if (lo < low || hi * 2.0 > high) continue;  // a band with no harmonic is no row
    const auto first = static_cast<int64_t>(std::ceil(lo / bin_hz));
    const auto last = static_cast<int64_t>(std::ceil(hi / bin_hz)) - 1;  // [lo, hi)
    if (last < first) continue;
    DistortionBand b;
    b.frequency_hz = fc;
    double total = 0.0;
    bool any = false;
    for (int k = 0; k <= kHighestHarmonic; ++k) b.harmonic[k] = b.noise[k] = kNaN;
    for (int k = 2; k <= kHighestHarmonic; ++k) {
      if (hi * k > high) continue;
      double ph = 0.0, pn = 0.0, p1 = 0.0;
      for (int64_t i = first; i <= last; ++i) {
        const auto j = static_cast<size_t>(k * i);
        ph += std::norm(hk[k][j]);
        pn += noise[j];
        p1 += std::norm(h1[j]);
      }
      if (!(p1 > 0.0)) continue;
      b.noise[k] = pn / p1;
      const double m = static_cast<double>(last - first + 1);
      if (ph >= std::max(kHeardOverNoise, 1.0 + 6.0 / std::sqrt(m)) * pn && ph > 0.0) {
        b.harmonic[k] = (ph - pn) / p1;
        total += b.harmonic[k];
        any = true;
      }
    }
    b.thd = any ? total : kNaN;
    out.bands.push_back(b);
  }
  return out;
}

double power_db(double ratio) { return std::isnan(ratio) ? kNaN : 10.0 * std::log10(ratio); }
double power_percent(double ratio) { return std::isnan(ratio) ? kNaN : 100.0 * std::sqrt(ratio); }

namespace {

struct Column {
  std::string name;
  int decimals;
  double (*pick)(const DistortionBand&, int);
  int k;
};

std::vector<Column> columns() {
  std::vector<Column> c;
  c.push_back({"frequency_hz", 1, [](const DistortionBand& b, int) { return b.frequency_hz; }, 0});
  c.push_back({"thd_db", 2, [](const DistortionBand& b, int) { return power_db(b.thd); }, 0});
  c.push_back({"thd_percent", 4, [](const DistortionBand& b, int) { return power_percent(b.thd); }, 0});
  for (int k = 2; k <= kHighestHarmonic; ++k) {
    const std::string h = std::string(1, 'h').append(std::to_string(k));
    c.push_back({h + "_db", 2, [](const DistortionBand& b, int kk) { return power_db(b.harmonic[kk]); }, k});
    c.push_back({h + "_percent", 4, [](const DistortionBand& b, int kk) { return power_percent(b.harmonic[kk]); }, k});
    c.push_back({h + "_noise_db", 2, [](const DistortionBand& b, int kk) { return power_db(b.noise[kk]); }, k});
  }
  return c;
}

}  // namespace

std::string distortion_csv(const Distortion& d, const ExponentialSweep& sweep, const std::string& source) {
  const SweepSettings& s = sweep.settings();
  std::string out = "# lmsview_measure harmonic distortion\n";
  out += "# source: " + spectrum::comment_text(source) + "\n";
  out += format("# sample_rate_hz: %lld\n", static_cast<long long>(s.rate));
  out += format("# sweep: exponential, %g Hz to %g Hz in %.4f s, %.1f dBFS RMS, %lld played\n", s.start_hz,
                s.end_hz, s.seconds, s.level_dbfs, static_cast<long long>(s.repeats));
  out += "# bands: third octaves of the fundamental; each harmonic's power in dB (and % of amplitude) against the "
         "linear response at the harmonic's frequency, the noise taken out; empty where the harmonic lies past the "
         "sweep or under 3 dB over the noise (hK_noise_db: the noise floor in the same bins)\n";
  const auto cols = columns();
  for (size_t c = 0; c < cols.size(); ++c) out += (c ? "," : "") + cols[c].name;
  out += "\n";
  for (const DistortionBand& b : d.bands) {
    for (size_t c = 0; c < cols.size(); ++c) {
      if (c) out += ",";
      out += spectrum::table_cell(cols[c].pick(b, cols[c].k), cols[c].decimals);
    }
    out += "\n";
  }
  return out;
}

std::string distortion_json(const Distortion& d) {
  const auto cols = columns();
  std::string out = "[";
  for (size_t r = 0; r < d.bands.size(); ++r) {
    out += r ? ",{" : "{";
    for (size_t c = 0; c < cols.size(); ++c) {
      const double v = cols[c].pick(d.bands[r], cols[c].k);
      out += (c ? ",\"" : "\"") + cols[c].name + "\":" + (std::isfinite(v) ? spectrum::table_cell(v, cols[c].decimals) : "null");
    }
    out += "}";
  }
  return out + "]";
}

}  // namespace lmsview::measure
