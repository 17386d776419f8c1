// What every identification step publishes once it has adapted the model, wherever the step was
// computed (the program's own callback or a routine library): the display copy, the frame's
// entry in the frame log (the path watch's input) and the step count.
#pragma once

#include <cstdint>

#include "display_share.h"
#include "frame_log.h"

namespace lmsview {

// w: the model's N coefficients after the step; input, output: the frame's microphone and
// loudspeaker samples; status: PortAudio's flags for the frame. Called from the audio callback.
inline void publish_frame(const float* w, int16_t input, int16_t output, unsigned long status) {
  refresh_display(w);
  frame_log.record(input, output, status);
  ++cb_count;
}

}  // namespace lmsview
