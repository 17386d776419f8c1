#include "room_parameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "result_reader.h"

namespace lmsview::report {

namespace {

constexpr int64_t kTaps50ms = 400;
constexpr int64_t kTaps80ms = 640;

}  // namespace

EnergyRatios energy_ratios(std::span<const float> w, int64_t start, int64_t end) {
  double early50 = 0.0, early80 = 0.0, total = 0.0, moment = 0.0;
  for (int64_t i = start; i < end; ++i) {
    const double e = static_cast<double>(w[static_cast<size_t>(i)]) * w[static_cast<size_t>(i)];
    const int64_t k = i - start;
    if (k < kTaps50ms) early50 += e;
    if (k < kTaps80ms) early80 += e;
    total += e;
    moment += e * static_cast<double>(k);
  }
  EnergyRatios r;
  if (!(total > 0.0)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan, nan};
  }
  // Late energy as total - early: in double the difference loses nothing that matters over
  // the 70 dB a measurement spans.
  r.c50_db = 10.0 * std::log10(early50 / (total - early50));
  r.c80_db = 10.0 * std::log10(early80 / (total - early80));
  r.d50_percent = 100.0 * early50 / total;
  r.ts_ms = taps_to_ms(moment / total);
  return r;
}

RoomParameters room_parameters(std::span<const float> w, const Analysis& a) {
  RoomParameters p;
  p.broadband.decay = a.decay;
  p.broadband.ratios = energy_ratios(w, a.decay.start, a.decay.end);
  for (int b = 0; b < kOctaveBandCount; ++b) {
    const std::vector<float> band = filter_time_reversed(octave_band_filter(b), w);
    float top = 0.0f;
    for (const float v : band) top = std::max(top, std::fabs(v));
    BandParameters& out = p.bands[static_cast<size_t>(b)];
    out.decay = energy_decay(band, a.first_arrival, top);
    out.ratios = energy_ratios(band, out.decay.start, out.decay.end);
  }
  return p;
}

}  // namespace lmsview::report
