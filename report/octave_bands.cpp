#include "octave_bands.h"

#include <liquid/liquid.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "result_reader.h"

namespace lmsview::report {

namespace {

constexpr unsigned kButterworthOrder = 4;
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

template <typename Index>
std::vector<float> run_sections(const OctaveBandFilter& f, std::span<const float> w, Index index) {
  std::vector<SectionState> state(f.sections.size());
  std::vector<float> out(w.size());
  for (size_t k = 0; k < w.size(); ++k) {
    const size_t i = index(k);
    double v = w[i];
    for (size_t s = 0; s < f.sections.size(); ++s) v = state[s].run(f.sections[s], v);
    out[i] = static_cast<float>(v);
  }
  return out;
}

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
  return run_sections(f, w, [n = w.size()](size_t k) { return n - 1 - k; });
}

std::vector<float> filter_forward(const OctaveBandFilter& f, std::span<const float> w) {
  return run_sections(f, w, [](size_t k) { return k; });
}

}  // namespace lmsview::report
