#include "octave_bands.h"

#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "result_reader.h"

namespace lmsview::report {

namespace {

constexpr unsigned kButterworthOrder = 4;
constexpr size_t kWarmUpTaps = 800;  // 0.1 s
constexpr double kReferenceHz = 1000.0;
// The band's index from the reference frequency: 125 Hz is G^-3 times 1 kHz.
constexpr std::array<int, kOctaveBandCount> kBandExponent = {-3, -2, -1, 0, 1};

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

}  // namespace

double octave_ratio() { return std::pow(10.0, 0.3); }

OctaveBandFilter octave_band_filter(int index) {
  OctaveBandFilter f;
  const double g = octave_ratio();
  f.nominal_hz = kOctaveBandNominalHz.at(static_cast<size_t>(index));
  f.mid_hz = kReferenceHz * std::pow(g, kBandExponent.at(static_cast<size_t>(index)));
  f.lower_hz = f.mid_hz / std::sqrt(g);
  f.upper_hz = f.mid_hz * std::sqrt(g);

  // liquid's band-pass maps a low-pass prototype with the transform z^-1 -> -z^-1 (z^-1 - c) /
  // (1 - c z^-1), c = cos(2 pi f0): the pass band runs from the lower edge to `fc`, the upper
  // edge, when cos(2 pi f0) = cos(w_upper + w_lower) / cos(w_upper - w_lower) with w = pi f/fs.
  const double wl = std::numbers::pi * f.lower_hz / kSampleRateHz;
  const double wu = std::numbers::pi * f.upper_hz / kSampleRateHz;
  const double f0 = std::acos(std::cos(wu + wl) / std::cos(wu - wl)) / (2.0 * std::numbers::pi);
  const double fc = f.upper_hz / kSampleRateHz;
  const unsigned sections = kButterworthOrder;  // a band-pass doubles the order
  std::vector<float> b(3 * sections), a(3 * sections);
  if (liquid_iirdes(LIQUID_IIRDES_BUTTER, LIQUID_IIRDES_BANDPASS, LIQUID_IIRDES_SOS, kButterworthOrder,
                    static_cast<float>(fc), static_cast<float>(f0), 1.0f, 60.0f, b.data(), a.data()) != 0) {
    throw std::runtime_error("liquid_iirdes failed for the " + std::to_string(f.nominal_hz) + " Hz band");
  }
  for (unsigned s = 0; s < sections; ++s) {
    SecondOrderSection q{};
    for (int k = 0; k < 3; ++k) {
      q.b[k] = b[3 * s + static_cast<unsigned>(k)];
      q.a[k] = a[3 * s + static_cast<unsigned>(k)];
    }
    for (int k = 0; k < 3; ++k) {  // normalised so that a[0] = 1
      q.b[k] /= a[3 * s];
      if (k > 0) q.a[k] /= a[3 * s];
    }
    q.a[0] = 1.0;
    f.sections.push_back(q);
  }
  return f;
}

double filter_response_db(const OctaveBandFilter& f, double hz) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / kSampleRateHz);
  std::complex<double> h = 1.0;
  for (const SecondOrderSection& q : f.sections) {
    h *= (q.b[0] + z1 * (q.b[1] + z1 * q.b[2])) / (q.a[0] + z1 * (q.a[1] + z1 * q.a[2]));
  }
  return 20.0 * std::log10(std::abs(h));
}

std::vector<float> filter_time_reversed(const OctaveBandFilter& f, std::span<const float> w) {
  // Run from rest into the last taps, the filter would take its own response time to fill,
  // and the band's noise level, which the decay analysis measures there, would come out low
  // (0.7 dB at 125 Hz, averaged over noise realisations). The taps beyond the end are taken
  // as the last ones mirrored, noise of the same spectrum, for kWarmUpTaps (more than the
  // 125 Hz filter's 60 dB decay time), so that the filter arrives there in its steady state.
  const size_t n = w.size();
  std::vector<SectionState> state(f.sections.size());
  const auto step = [&](double v) {
    for (size_t s = 0; s < f.sections.size(); ++s) v = state[s].run(f.sections[s], v);
    return v;
  };
  const size_t pad = n > 0 ? std::min(kWarmUpTaps, n - 1) : 0;
  for (size_t j = pad; j >= 1; --j) step(w[n - 1 - j]);
  std::vector<float> out(n);
  for (size_t k = n; k-- > 0;) out[k] = static_cast<float>(step(w[k]));
  return out;
}

std::vector<float> filter_forward(const OctaveBandFilter& f, std::span<const float> w) {
  std::vector<SectionState> state(f.sections.size());
  std::vector<float> out(w.size());
  for (size_t k = 0; k < w.size(); ++k) {
    double v = w[k];
    for (size_t s = 0; s < f.sections.size(); ++s) v = state[s].run(f.sections[s], v);
    out[k] = static_cast<float>(v);
  }
  return out;
}

}  // namespace lmsview::report
