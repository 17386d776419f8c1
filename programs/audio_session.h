// The full-duplex PortAudio stream of a measurement: mono int16 in and out, 8000 Hz, one frame
// per callback, on the default devices, through the shared session (pa_session.h). Called from
// the main thread only.
#pragma once

#include <portaudio.h>

#include "pa_session.h"

namespace lmsview {

// The latency asked of one direction of the stream, given the device's default low latency:
// that, but at least 100 ms (audio_session.cpp says why).
PaTime suggested_latency(PaTime device_low_latency);

// Initialises PortAudio in `session`, opens the default stream with `callback`, runs
// `before_start` (may be null) and starts the stream. When the stream cannot open, the
// session's error is followed by sentences that say what to do, one line each (the programs'
// rate against the device's, or where to try without a sound card).
void start_default_stream(PaSession& session, PaStreamCallback* callback, void (*before_start)());

}  // namespace lmsview
