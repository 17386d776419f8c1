// Reading a model: the shared peak rule (model.h), then the sub-sample latency by the shared
// band-limited estimate (subsample_peak.h). The model is cyclic, so the neighbours of tap 0
// wrap round.
#include "model_reading.h"

#include "model.h"
#include "subsample_peak.h"

namespace lmsview::measure {

ModelReading read_model(const std::vector<float>& w) {
  ModelReading r;
  const int64_t n = static_cast<int64_t>(w.size());
  if (n == 0) return r;
  r.latency = lmsview::peak_index(w.data(), n);
  const double b = w[static_cast<size_t>(r.latency)];
  r.peak = b;
  r.polarity = b < 0.0 ? -1 : 1;
  r.latency_fine = lmsview::subsample_peak(w, r.latency, lmsview::Ends::kWrap).position;
  return r;
}

}  // namespace lmsview::measure
