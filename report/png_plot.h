// One picture of a measurement, drawn with cairo: the impulse response (amplitude over ms),
// the energy-time curve with the Schroeder decay and the reverberation fit (dB over ms), and
// the magnitude response (dB over Hz, logarithmic from the first bin, 2 Hz, to 4000 Hz).
#pragma once

#include <span>
#include <string>

#include "analysis.h"
#include "magnitude_response.h"

namespace lmsview::report {

constexpr int kPlotWidth = 1000;
constexpr int kPlotHeight = 1000;

// Returns an empty string, or a message naming the path and cairo's reason.
std::string write_png(const std::string& path, const std::string& title,
                      std::span<const float> w, const Analysis& a, const Spectrum& s);

}  // namespace lmsview::report
