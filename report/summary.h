// The report's words and numbers: a short text for people, JSON for programs.
#pragma once

#include <string>

#include "analysis.h"
#include "magnitude_response.h"
#include "room_parameters.h"
#include "smoothed_response.h"

namespace lmsview::report {

// The text ends with a table of the room-acoustic parameters: a row per parameter, a column
// per octave band and one for the broadband response.
std::string summary_text(const std::string& file, const Analysis& a, const RoomParameters& room);

// The same figures as one JSON object; every name carries its unit (_ms, _samples, _db,
// _s, _hz, _percent), and a figure that does not exist (no noise, no decay range) is null.
// The band table comes as arrays in the order of "band_nominal_hz", the broadband column as
// the plain names ("edt_s", "c80_db", ...); the smoothed magnitude response as two arrays,
// and the raw one (every 2 Hz bin) only when `raw` is given.
std::string summary_json(const std::string& file, const Analysis& a, const RoomParameters& room,
                         const SmoothedResponse& smoothed, const Spectrum* raw);

}  // namespace lmsview::report
