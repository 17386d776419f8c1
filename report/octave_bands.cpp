// Butterworth band-pass design by the bilinear transform, in double precision:
//   1. pre-warp the band edges: W = tan(pi f / fs) (the bilinear transform s = (z - 1)/(z + 1));
//   2. the low-pass prototype of order 4, poles on a circle of radius Wc in the left half
//      plane, Wc set so that the prototype's power at 1 (the band edge) is the one asked for;
//   3. low-pass to band-pass, s -> (s^2 + W0^2) / (B s), W0^2 = Wl Wu, B = Wu - Wl: each
//      prototype pole p gives the two roots of s^2 - p B s + W0^2;
//   4. each band-pass pole s to z = (1 + s) / (1 - s); each section holds a pole and its
//      conjugate, a zero at z = 1 and one at z = -1 (the band-pass's zeros at 0 and infinity);
//   5. unity gain at the mid-band frequency, shared evenly by the sections.
#include "octave_bands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <stdexcept>

namespace lmsview::report {

namespace {

constexpr int kButterworthOrder = 4;
constexpr double kReferenceHz = 1000.0;
constexpr double kWarmUpSeconds = 0.1;  // more than the 63 Hz filter's 60 dB decay time

// The nominal names of the one-third-octave bands from 63 Hz (k = -12) up.
constexpr std::array<double, 33> kNominalThirds = {
    63,    80,    100,   125,   160,   200,   250,   315,   400,   500,   630,
    800,   1000,  1250,  1600,  2000,  2500,  3150,  4000,  5000,  6300,  8000,
    10000, 12500, 16000, 20000, 25000, 31500, 40000, 50000, 63000, 80000, 100000};
constexpr int kLowestThird = -12;  // 1000 G^(-12/3) = 63.1 Hz

// One second-order section, transposed direct form II, in double precision.
struct SectionState {
  double s1 = 0.0, s2 = 0.0;
  double run(const SecondOrderSection& q, double x) {
    const double y = q.b[0] * x + s1;
    s1 = q.b[1] * x - q.a[1] * y + s2;
    s2 = q.b[2] * x - q.a[2] * y;
    return y;
  }
};

struct Runner {
  const Sections& sections;
  std::vector<SectionState> state;
  explicit Runner(const Sections& s) : sections(s), state(s.size()) {}
  double step(double v) {
    for (size_t k = 0; k < sections.size(); ++k) v = state[k].run(sections[k], v);
    return v;
  }
};

std::complex<double> response(const Sections& s, double rate_hz, double hz) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate_hz);
  std::complex<double> h = 1.0;
  for (const SecondOrderSection& q : s) {
    h *= (q.b[0] + z1 * (q.b[1] + z1 * q.b[2])) / (q.a[0] + z1 * (q.a[1] + z1 * q.a[2]));
  }
  return h;
}

Sections design(double lower_hz, double upper_hz, double mid_hz, double rate_hz, double edge_power) {
  const double wl = std::tan(std::numbers::pi * lower_hz / rate_hz);
  const double wu = std::tan(std::numbers::pi * upper_hz / rate_hz);
  const double w0_squared = wl * wu;
  const double bandwidth = wu - wl;
  // Butterworth: |H(jW)|^2 = 1 / (1 + (W / Wc)^(2n)); at W = 1 that is edge_power.
  const double wc = std::pow(1.0 / edge_power - 1.0, -1.0 / (2.0 * kButterworthOrder));
  Sections out;
  // The prototype poles in the upper half plane; their conjugates make the other half of each
  // section.
  for (int k = 0; k < kButterworthOrder / 2; ++k) {
    const double angle = std::numbers::pi * (2.0 * k + kButterworthOrder + 1.0) / (2.0 * kButterworthOrder);
    const std::complex<double> p = std::polar(wc, angle);
    const std::complex<double> root = std::sqrt(p * p * bandwidth * bandwidth - 4.0 * w0_squared);
    for (const std::complex<double> s : {(p * bandwidth + root) / 2.0, (p * bandwidth - root) / 2.0}) {
      const std::complex<double> z = (1.0 + s) / (1.0 - s);
      SecondOrderSection q{{1.0, 0.0, -1.0}, {1.0, -2.0 * z.real(), std::norm(z)}};
      out.push_back(q);
    }
  }
  const double gain = std::pow(std::abs(response(out, rate_hz, mid_hz)), -1.0 / static_cast<double>(out.size()));
  for (SecondOrderSection& q : out) {
    for (double& b : q.b) b *= gain;
  }
  return out;
}

// The taps from n on through the sections, backwards; beyond the last tap the taps mirrored
// (see filter_time_reversed).
std::vector<float> run_backwards(const Sections& s, double rate_hz, std::span<const float> w) {
  // Run from rest into the last taps, the filter would take its own response time to fill,
  // and the band's noise level, which the decay analysis measures there, would come out low
  // (0.7 dB at 125 Hz, averaged over noise realisations). The taps beyond the end are taken
  // as the last ones mirrored, noise of the same spectrum, for kWarmUpSeconds, so that the
  // filter arrives there in its steady state.
  const size_t n = w.size();
  Runner r(s);
  const auto warm = static_cast<size_t>(kWarmUpSeconds * rate_hz);
  const size_t pad = n > 0 ? std::min(warm, n - 1) : 0;
  for (size_t j = pad; j >= 1; --j) r.step(w[n - 1 - j]);
  std::vector<float> out(n);
  for (size_t k = n; k-- > 0;) out[k] = static_cast<float>(r.step(w[k]));
  return out;
}

}  // namespace

double octave_ratio() { return std::pow(10.0, 0.3); }

const BandResolution* band_resolution(std::string_view option) {
  for (const BandResolution* r : kBandResolutions) {
    if (option == r->option) return r;
  }
  return nullptr;
}

std::vector<BandCentre> band_centres(double rate_hz, const BandResolution& resolution) {
  const int b = resolution.bands_per_octave;
  const double g = octave_ratio();
  std::vector<BandCentre> out;
  // The names are the thirds': a band every 3 / b of them.
  for (int k = kLowestThird;; k += 3 / b) {
    const double mid = kReferenceHz * std::pow(g, k / 3.0);
    const double upper = mid * std::pow(g, 1.0 / (2.0 * b));
    const auto index = static_cast<size_t>(k - kLowestThird);
    if (upper >= kHighestEdgeFraction * rate_hz || index >= kNominalThirds.size()) break;
    out.push_back({kNominalThirds[index], mid});
  }
  if (out.empty()) {
    throw std::invalid_argument("no band fits under " + std::to_string(kHighestEdgeFraction) + " of " +
                                std::to_string(rate_hz) + " Hz");
  }
  return out;
}

std::vector<BandFilter> band_filters(double rate_hz, const BandResolution& resolution) {
  const double half_width = std::pow(octave_ratio(), 1.0 / (2.0 * resolution.bands_per_octave));
  std::vector<BandFilter> out;
  for (const BandCentre& c : band_centres(rate_hz, resolution)) {
    BandFilter f;
    f.bands_per_octave = resolution.bands_per_octave;
    f.nominal_hz = c.nominal_hz;
    f.mid_hz = c.mid_hz;
    f.lower_hz = c.mid_hz / half_width;
    f.upper_hz = c.mid_hz * half_width;
    f.rate_hz = rate_hz;
    f.single = design(f.lower_hz, f.upper_hz, f.mid_hz, rate_hz, 0.5);
    f.zero_phase = design(f.lower_hz, f.upper_hz, f.mid_hz, rate_hz, std::sqrt(0.5));
    out.push_back(std::move(f));
  }
  return out;
}

std::string band_name(double nominal_hz) {
  char buf[32];
  if (nominal_hz >= 1000.0) {
    std::snprintf(buf, sizeof buf, "%g kHz", nominal_hz / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%g Hz", nominal_hz);
  }
  return buf;
}

double filter_response_db(const Sections& s, double rate_hz, double hz) {
  return 20.0 * std::log10(std::abs(response(s, rate_hz, hz)));
}

std::vector<float> filter_time_reversed(const BandFilter& f, std::span<const float> w) {
  return run_backwards(f.single, f.rate_hz, w);
}

std::vector<float> filter_zero_phase(const BandFilter& f, std::span<const float> w) {
  Runner r(f.zero_phase);
  std::vector<float> forward(w.size());
  for (size_t k = 0; k < w.size(); ++k) forward[k] = static_cast<float>(r.step(w[k]));
  return run_backwards(f.zero_phase, f.rate_hz, forward);
}

std::vector<float> filter_forward(const Sections& s, std::span<const float> w) {
  Runner r(s);
  std::vector<float> out(w.size());
  for (size_t k = 0; k < w.size(); ++k) out[k] = static_cast<float>(r.step(w[k]));
  return out;
}

int64_t zero_phase_spread(const BandFilter& f) {
  // The pass's own impulse response, in 50 ms pieces until a piece adds less than 1e-12 of it.
  Runner r(f.zero_phase);
  std::vector<double> h;
  double total = 0.0;
  const auto piece = static_cast<size_t>(0.05 * f.rate_hz);
  const auto limit = static_cast<size_t>(10.0 * f.rate_hz);
  for (double added = 1.0; added > 1e-12 * total && h.size() < limit;) {
    added = 0.0;
    for (size_t k = 0; k < piece; ++k) {
      const double v = r.step(h.empty() ? 1.0 : 0.0);
      h.push_back(v * v);
      added += v * v;
    }
    total += added;
  }
  double tail = 0.0;
  size_t m = h.size();
  while (m > 1 && tail + h[m - 1] < 1e-10 * total) tail += h[--m];
  // The pair's response to an impulse in the middle of 2m + 1 samples.
  std::vector<float> impulse(2 * m + 1, 0.0f);
  impulse[m] = 1.0f;
  const std::vector<float> k = filter_zero_phase(f, impulse);
  double all = 0.0;
  for (const float v : k) all += static_cast<double>(v) * v;
  double before = 0.0;
  size_t i = 0;
  while (i < m && before + static_cast<double>(k[i]) * k[i] < 1e-4 * all) {
    before += static_cast<double>(k[i]) * k[i];
    ++i;
  }
  return static_cast<int64_t>(m - i);
}

}  // namespace lmsview::report
