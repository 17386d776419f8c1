// The live status line of lmsview_measure (stderr): seconds of audio, the loop latency in
// samples and ms with the sub-sample figure, the model's prediction error in dB (the measure of
// convergence), path changes, disturbances and flagged callbacks.
#pragma once

#include <string>

#include "outputs.h"

namespace lmsview::measure {

std::string status_line(const Summary& s);

}  // namespace lmsview::measure
