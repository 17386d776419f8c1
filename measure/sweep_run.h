// lmsview_measure --signal sweep: the run of an exponential sweep (sweep.h), from the devices
// chosen to the files and the JSON. Main thread.
#pragma once

#include <cstdint>
#include <string>

#include "audio.h"
#include "options.h"

namespace lmsview::measure {

// Plays the sweeps, deconvolves their average, writes the response (--output) and the
// distortion table beside it, says what the user must know and prints the JSON (--json).
// `taps` is --length at `rate`. Returns the exit status (0 measured, 1 audio or nothing
// measured, 2 refused before any sound).
int run_sweep(const Options& o, Audio& audio, int64_t rate, int64_t taps, const std::string& resampler);

}  // namespace lmsview::measure
