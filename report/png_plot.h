// One picture of a measurement, drawn with cairo: the impulse response (amplitude over ms),
// the energy-time curve with the Schroeder decay and the reverberation fit (dB over ms), the
// reverberation time per band (EDT, T20, T30 as bars), and the magnitude response smoothed to a
// fraction of an octave (dB over Hz, logarithmic from 20 Hz to the Nyquist frequency), all at the
// response's own rate and length. The start every sum begins from is marked in the first two.
#pragma once

#include <span>
#include <string>

#include "analysis.h"
#include "room_parameters.h"
#include "smoothed_response.h"

namespace lmsview::report {

constexpr int kPlotWidth = 1000;
constexpr int kPlotHeight = 1300;

// Returns an empty string, or a message naming the path and cairo's reason.
std::string write_png(const std::string& path, const std::string& title,
                      std::span<const float> w, const Analysis& a, const RoomParameters& room,
                      const SmoothedResponse& s);

}  // namespace lmsview::report
