// The live status line of lmsview_measure (stderr): seconds of audio, the loop latency in
// samples and ms (at the stream's rate) with the sub-sample figure, the model's prediction
// error in dB (the measure of convergence), the input's peak/RMS in dBFS since the last line
// (CLIPPING while it clips), path changes, disturbances and flagged callbacks.
#pragma once

#include <string>

#include "outputs.h"

namespace lmsview::measure {

std::string status_line(const Summary& s);

// Said once, the first time the status line's "flags" count is not zero.
inline constexpr const char* kFlagsExplained =
    "flags: callbacks PortAudio marked as an input overflow or output underflow (samples "
    "dropped or made up in the loop); a period they spoil is not averaged (a disturbance, or a "
    "path change if the loop moved), so the result suffers only if they keep coming";

}  // namespace lmsview::measure
