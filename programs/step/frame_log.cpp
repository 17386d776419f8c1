// The frame log between the audio callback and the main thread.
#include "frame_log.h"

namespace lmsview {

FrameLog frame_log;

}  // namespace lmsview
