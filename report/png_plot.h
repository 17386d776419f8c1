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

// The impulse panel's time span in ms: from kImpulseLeadMs before the start (not before tap 0)
// to where the broadband decay meets its noise (the end of the data where it does not), with
// kImpulseTailShare of that span again after it; `whole`: every tap. A 0.3 s decay in a 2 s
// model then fills the panel instead of its left 15 %.
constexpr double kImpulseLeadMs = 2.0;
constexpr double kImpulseTailShare = 0.1;
struct TimeSpan {
  double from_ms = 0.0, to_ms = 0.0;
};
TimeSpan impulse_view(const Analysis& a, size_t taps, bool whole);

// Returns an empty string, or a message naming the path and cairo's reason.
std::string write_png(const std::string& path, const std::string& title,
                      std::span<const float> w, const Analysis& a, const RoomParameters& room,
                      const spectrum::SmoothedResponse& s, bool whole_impulse = false);

}  // namespace lmsview::report
