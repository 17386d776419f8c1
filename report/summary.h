// The report's words and numbers: a short text for people, JSON for programs.
#pragma once

#include <string>

#include "analysis.h"
#include "frequency_table.h"
#include "magnitude_response.h"
#include "room_parameters.h"
#include "smoothed_response.h"

namespace lmsview::report {

// What was read: the file's name and how it was read ("result file", "WAV, 32-bit float,
// channel 1 of 2").
struct Source {
  std::string file;
  std::string what;
  size_t taps = 0;
  const float* rest_begin = nullptr;  // the taps past the data's end (Analysis::data_end)
  const float* rest_end = nullptr;
};

// The text ends with a table of the room-acoustic parameters: a row per parameter, a column
// per band and one for the broadband response.
std::string summary_text(const Source& source, const Analysis& a, const RoomParameters& room);

// The same figures as one JSON object; every name carries its unit (_ms, _samples, _db,
// _s, _hz, _percent), and a figure that does not exist (no noise, no decay range, withheld) is
// null. The band table comes as arrays in the order of "band_nominal_hz" (the names) and
// "band_mid_hz" (the exact centres), the broadband column as the plain names ("edt_s",
// "c80_db", ...); the smoothed magnitude response as two arrays, and the raw one only when
// `raw` is given; the frequency table (frequency_table.h) as "frequency_response", an object
// of its latency removed, smoothing and grid and one array per column, named as the CSV's header.
std::string summary_json(const Source& source, const Analysis& a, const RoomParameters& room,
                         const spectrum::SmoothedResponse& smoothed, const spectrum::Spectrum* raw, const spectrum::FrequencyTable& table);

}  // namespace lmsview::report
