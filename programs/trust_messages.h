// What the user is told about the trustworthiness of a running measurement: the audio path
// changed under it, or PortAudio flagged callbacks (dropped or late data). Texts for the
// window's message lines while running, and for stderr at the end. A clean run gets none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame_log.h"
#include "path_watch.h"

namespace lmsview {

// "path changed at 12.3 s", with ": peak 345 -> 409" once the model has settled again, or
// "path changed 3 times, last at 40.2 s: ..."; empty when the path never changed.
std::string path_change_line(const PathWatch& watch);

// "audio flags: 12 callbacks, last at 5.2 s"; empty when no callback was flagged.
std::string flags_line(const FlagCounts& flags);

// The closing words on stderr (without the program's name), given the frames measured in all;
// empty for a clean run.
std::vector<std::string> trust_summary(const PathWatch& watch, const FlagCounts& flags,
                                       int64_t frames);

}  // namespace lmsview
