// The clock difference under a sweep: see sweep_clock.h for the method and its departures.
#include "sweep_clock.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "clock_drift.h"
#include "clock_ppm.h"

namespace lmsview::measure {
namespace {

using Complex = std::complex<double>;

// H of one response: the cyclic h's spectrum, P / 2 + 1 bins.
std::vector<Complex> spectrum_of(const std::vector<double>& h) {
  const int n = static_cast<int>(h.size());
  std::vector<double> in(h);
  std::vector<Complex> out(static_cast<size_t>(n / 2 + 1));
  fftw_plan p = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  return out;
}

// The weighted least-squares line through the points marked in `use`: slope, intercept, and
// the slope's standard error (from the weighted residuals, n - 2 degrees of freedom).
struct Line {
  double slope = 0.0, intercept = 0.0, slope_sigma = 0.0;
};
Line fit_line(const std::vector<BandLatency>& p, const std::vector<bool>& use) {
  double sw = 0.0, su = 0.0, sl = 0.0;
  int n = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (!use[i]) continue;
    sw += p[i].weight;
    su += p[i].weight * p[i].played;
    sl += p[i].weight * p[i].latency;
    ++n;
  }
  const double mu = su / sw, ml = sl / sw;
  double suu = 0.0, sul = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (!use[i]) continue;
    suu += p[i].weight * (p[i].played - mu) * (p[i].played - mu);
    sul += p[i].weight * (p[i].played - mu) * (p[i].latency - ml);
  }
  Line line;
  line.slope = suu > 0.0 ? sul / suu : 0.0;
  line.intercept = ml - line.slope * mu;
  double rss = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (!use[i]) continue;
    const double r = p[i].latency - line.intercept - line.slope * p[i].played;
    rss += p[i].weight * r * r;
  }
  line.slope_sigma = n > 2 && suu > 0.0 ? std::sqrt(rss / (n - 2) / suu) : 0.0;
  return line;
}

}  // namespace

std::vector<BandLatency> band_latencies(const ExponentialSweep& sweep, const SweepResponse& r,
                                        double period_start) {
  const int64_t p = sweep.period_frames();
  const double rate = static_cast<double>(sweep.settings().rate);
  const double lo = std::log(sweep.analysis_low_hz());
  const double hi = std::log(sweep.analysis_high_hz());
  // Centres one octave apart, windows two octaves wide; a band shorter than three octaves is cut
  // into four overlapping windows (three points at least for a line with a residual).
  const double octaves = (hi - lo) / std::numbers::ln2;
  const int steps = std::max(4, static_cast<int>(std::floor(octaves)));
  const double step = (hi - lo) / steps;  // half a window's width, in ln f
  const std::vector<Complex> big_h = spectrum_of(r.h);
  const double big_l = sweep.settings().seconds / std::log(sweep.settings().end_hz / sweep.settings().start_hz);
  std::vector<Complex> band(static_cast<size_t>(p));
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(p), reinterpret_cast<fftw_complex*>(band.data()),
                                    reinterpret_cast<fftw_complex*>(band.data()), FFTW_BACKWARD, FFTW_ESTIMATE);
  std::vector<BandLatency> out;
  std::vector<Complex> wh;  // W H over the band's bins
  for (int b = 1; b < steps; ++b) {
    const double centre = lo + b * step;
    const auto first = static_cast<int64_t>(std::ceil(std::exp(centre - step) * static_cast<double>(p) / rate));
    const auto last = std::min<int64_t>(static_cast<int64_t>(std::floor(std::exp(centre + step) * static_cast<double>(p) / rate)),
                                        p / 2);
    if (last - first < 8) continue;
    // The band's weighted spectrum W H (W a Hann in ln f), its power's mean and spread in w.
    std::fill(band.begin(), band.end(), Complex{});
    wh.assign(static_cast<size_t>(last - first + 1), Complex{});
    double power = 0.0, mean = 0.0, square = 0.0;
    for (int64_t k = first; k <= last; ++k) {
      const double f = static_cast<double>(k) * rate / static_cast<double>(p);
      const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * (std::log(f) - centre) / step);
      const Complex v = w * big_h[static_cast<size_t>(k)];
      band[static_cast<size_t>(k)] = v;
      wh[static_cast<size_t>(k - first)] = v;
      const double omega = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(p);
      power += std::norm(v);
      mean += std::norm(v) * omega;
      square += std::norm(v) * omega * omega;
    }
    if (!(power > 0.0)) continue;
    mean /= power;
    const double beta2 = square / power - mean * mean;
    fftw_execute(plan);
    // The envelope's peak in the response's window (from its lead before tap 0).
    int64_t at = 0;
    double most = -1.0;
    for (int64_t i = -r.lead; i < sweep.response_taps(); ++i) {
      const double m = std::norm(band[static_cast<size_t>((i % p + p) % p)]);
      if (m > most) {
        most = m;
        at = i;
      }
    }
    // Newton steps on |A(tau)|^2 from there, the sums over the band's bins.
    double tau = static_cast<double>(at);
    const double dw = 2.0 * std::numbers::pi / static_cast<double>(p);
    for (int iteration = 0; iteration < 6; ++iteration) {
      // e^(j w tau) bin by bin by a rotation (one complex product a bin, no sine or cosine).
      Complex a{}, a1{}, a2{};
      Complex turn = std::polar(1.0, dw * static_cast<double>(first) * tau);
      const Complex step_turn = std::polar(1.0, dw * tau);
      for (int64_t k = first; k <= last; ++k) {
        const double omega = dw * static_cast<double>(k);
        const Complex e = wh[static_cast<size_t>(k - first)] * turn;
        a += e;
        a1 += Complex(0.0, omega) * e;
        a2 += -omega * omega * e;
        turn *= step_turn;
      }
      const double g1 = 2.0 * std::real(std::conj(a) * a1);
      const double g2 = 2.0 * (std::norm(a1) + std::real(std::conj(a) * a2));
      if (!(g2 < 0.0)) break;  // not near a maximum: keep the integer peak
      const double move = std::clamp(-g1 / g2, -1.0, 1.0);
      tau += move;
      if (std::fabs(move) < 1e-7) break;
    }
    const double f_centre = std::exp(centre);
    const double played = period_start + big_l * std::log(f_centre / sweep.settings().start_hz) * rate;
    out.push_back({played, tau, beta2});
  }
  fftw_destroy_plan(plan);
  return out;
}

SweepClock fit_clock(const std::vector<BandLatency>& points) {
  SweepClock c;
  std::vector<bool> use(points.size(), true);
  for (size_t i = 0; i < points.size(); ++i) use[i] = points[i].weight > 0.0 && std::isfinite(points[i].latency);
  auto count = [&] { return static_cast<int>(std::count(use.begin(), use.end(), true)); };
  if (count() < 3) return c;
  Line line = fit_line(points, use);
  // Trim: while a point misses the line by more than kOutlierFrames, the one that misses it
  // most (its miss in its own standard deviations, |r| sqrt(w)) is dropped and the line fitted
  // again, three points kept at least.
  while (count() > 3) {
    size_t worst = points.size();
    double most = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
      if (!use[i]) continue;
      const double r = std::fabs(points[i].latency - line.intercept - line.slope * points[i].played);
      if (r > kOutlierFrames && r * std::sqrt(points[i].weight) > most) {
        most = r * std::sqrt(points[i].weight);
        worst = i;
      }
    }
    if (worst == points.size()) break;
    use[worst] = false;
    line = fit_line(points, use);
  }
  double first = 0.0, last = 0.0;
  bool any = false;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!use[i]) continue;
    first = any ? std::min(first, points[i].played) : points[i].played;
    last = any ? std::max(last, points[i].played) : points[i].played;
    any = true;
  }
  const double span = last - first;
  if (!(span > 0.0)) return c;
  c.estimated = true;
  c.points = count();
  c.slope = line.slope;
  c.ppm = ppm_of_loop_slope(line.slope);
  c.resolution_ppm = 1e6 * std::max(kFloorFrames / span, 3.0 * line.slope_sigma);
  c.corrected = std::fabs(c.ppm) >= c.resolution_ppm;
  return c;
}

namespace {

// The sub-band points of the kept periods, each period read at m (1 + slope) first (0: as heard).
std::vector<BandLatency> points_of(const ExponentialSweep& sweep, const std::vector<float>& stream,
                                   const std::vector<int64_t>& kept, double slope) {
  const int64_t p = sweep.period_frames();
  std::vector<BandLatency> points;
  std::vector<double> d(static_cast<size_t>(p));
  for (int64_t q : kept) {
    if ((q + 1) * p > static_cast<int64_t>(stream.size())) continue;
    if (slope == 0.0) {
      for (int64_t n = 0; n < p; ++n) d[static_cast<size_t>(n)] = stream[static_cast<size_t>(q * p + n)];
    } else {
      d = corrected_average(sweep, stream, {q}, slope);
    }
    const std::vector<BandLatency> b = band_latencies(sweep, deconvolve(sweep, d), static_cast<double>(q * p));
    points.insert(points.end(), b.begin(), b.end());
  }
  return points;
}

}  // namespace

SweepClock estimate_sweep_clock(const ExponentialSweep& sweep, const std::vector<float>& stream,
                                const std::vector<int64_t>& kept) {
  SweepClock c = fit_clock(points_of(sweep, stream, kept, 0.0));
  // Read again on the corrected time base: a large difference (1000 ppm: 150 frames over a 3 s
  // sweep) disperses each band's response over its own play time, and its peak reads the slope
  // 2 % short; what is left after the correction is smaller and read closer. Three rounds at most.
  for (int round = 0; round < 3 && c.corrected; ++round) {
    const SweepClock rest = fit_clock(points_of(sweep, stream, kept, c.slope));
    if (!rest.estimated) break;
    c.slope = (1.0 + c.slope) * (1.0 + rest.slope) - 1.0;
    c.ppm = ppm_of_loop_slope(c.slope);
    c.resolution_ppm = rest.resolution_ppm;
    c.points = rest.points;
    if (std::fabs(rest.ppm) < 0.5 * rest.resolution_ppm) break;  // no more than the sweep tells
  }
  return c;
}

bool latencies_on_one_line(const ExponentialSweep& sweep, const std::vector<double>& d) {
  const std::vector<BandLatency> points = band_latencies(sweep, deconvolve(sweep, d), 0.0);
  const SweepClock c = fit_clock(points);
  return c.estimated && c.points == static_cast<int>(points.size());
}

std::vector<double> corrected_average(const ExponentialSweep& sweep, const std::vector<float>& stream,
                                      const std::vector<int64_t>& kept, double slope) {
  const int64_t p = sweep.period_frames();
  constexpr int64_t kH = SincTable::kHalfWidth;
  // The stream with silence round it: the interpolator reaches kH frames each side, and the
  // corrected positions run ahead of (or behind) the stream by slope x its length.
  const auto reach = static_cast<int64_t>(std::ceil(std::fabs(slope) * static_cast<double>(stream.size()))) + 2 * kH + 2;
  std::vector<float> padded(stream.size() + static_cast<size_t>(2 * reach), 0.0f);
  std::copy(stream.begin(), stream.end(), padded.begin() + reach);
  const SincTable sinc;
  std::vector<double> sum(static_cast<size_t>(p), 0.0);
  if (kept.empty()) return {};
  for (int64_t q : kept) {
    for (int64_t n = 0; n < p; ++n) {
      const double m = static_cast<double>(q * p + n);
      const double pos = m * (1.0 + slope) + static_cast<double>(reach);
      const double whole = std::floor(pos);
      sum[static_cast<size_t>(n)] += sinc.at(padded.data() + static_cast<int64_t>(whole), pos - whole);
    }
  }
  for (double& v : sum) v /= static_cast<double>(kept.size());
  return sum;
}

}  // namespace lmsview::measure
