// The microphone's level and clipping: see input_level.h.
#include "input_level.h"

#include <algorithm>
#include <cmath>

namespace lmsview::measure {

// Each magnitude adds to the energy and the counts; near_peak counts the samples within
// kFlatTopBand of the largest magnitude so far.
void InputLevel::Stretch::add(double m) {
  energy += m * m;
  ++frames;
  if (m >= kFullScale) ++at_full;
  if (m > 1.0) ++over;
  // With peak 0.5, m = 0.5004 is over it by 0.0004, under 0.001 × 0.5004, so the count carries
  // over and grows; m = 0.6 resets it to one.
  if (m > peak) {
    // A new largest magnitude: the samples near the old one count if they are near this one.
    if (m - peak > kFlatTopBand * m) near_peak = 0;
    peak = m;
    ++near_peak;
  } else if (peak - m <= kFlatTopBand * peak) {
    ++near_peak;
  }
}

LevelFigures InputLevel::Stretch::figures(int64_t period) const {
  LevelFigures f;
  if (frames == 0) return f;
  if (peak > 0.0) f.peak_dbfs = 20.0 * std::log10(peak);
  if (energy > 0.0) f.rms_dbfs = 10.0 * std::log10(energy / static_cast<double>(frames));
  f.at_full_scale = at_full;
  f.over_full_scale = over;
  // With period 4800 and 48000 frames there are 10 periods, so flat tops need over 80 near-peak
  // samples and at least 64; a stretch under one period counts as one.
  const double periods = static_cast<double>(frames) / static_cast<double>(period);
  f.flat_tops = peak > 0.0 && near_peak >= kFlatTopsMin &&
                static_cast<double>(near_peak) > kFlatTopsPerPeriod * std::max(periods, 1.0);
  return f;
}

void InputLevel::add(const float* d, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const double m = std::fabs(static_cast<double>(d[i]));
    total_.add(m);
    recent_.add(m);
  }
}

LevelFigures InputLevel::total() const { return total_.figures(period_); }

LevelFigures InputLevel::recent() {
  const LevelFigures f = recent_.figures(period_);
  // Only recent_ starts over; total_ keeps counting.
  recent_ = Stretch{};
  return f;
}

}  // namespace lmsview::measure
