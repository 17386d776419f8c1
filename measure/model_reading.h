// What a model says about the loop: latency (the peak rule of common/model.h), the sub-sample
// latency (band-limited interpolation around the peak, subsample_peak.h), polarity.
#pragma once

#include <cstdint>
#include <vector>

namespace lmsview::measure {

struct ModelReading {
  int64_t latency = 0;         // samples: index of the largest magnitude
  double latency_fine = 0.0;   // samples, within one sample of latency
  int polarity = 1;            // sign of the peak tap (+1 or -1)
  double peak = 0.0;           // the peak tap's value
};

ModelReading read_model(const std::vector<float>& w);

}  // namespace lmsview::measure
