// One picture of a measurement, drawn with cairo: the impulse response (amplitude over ms),
// the energy-time curve with the Schroeder decay and the reverberation fit (dB over ms), the
// reverberation time per band (EDT, T20, T30 as bars), and the magnitude response smoothed to a
// fraction of an octave (dB over Hz, logarithmic from 20 Hz to the Nyquist frequency), all at the
// response's own rate and length. The start every sum begins from is marked in the first two.
// With a sweep's harmonic distortion table (distortion_table.h), a fifth panel under them:
// THD (black, thick) and harmonics 2 (blue), 3 (red), 4 (green) and 5 (orange) in dB against
// the fundamental's frequency, on the magnitude panel's frequency axis, a dot at each band, each
// harmonic's noise floor dashed in its colour; an empty cell (no figure) breaks its line, and a
// key over the plot area names the curves.
#pragma once

#include <span>
#include <string>

#include "analysis.h"
#include "distortion_table.h"
#include "room_parameters.h"
#include "smoothed_response.h"

namespace lmsview::report {

constexpr int kPlotWidth = 1000;
constexpr int kPlotHeight = 1300;
// The picture grows by one panel and its gap when it holds the distortion panel; the four
// panels above it stay where they were, pixel for pixel.
constexpr int kPanelHeight = 222;
constexpr int kPanelGap = 92;
constexpr int kPlotHeightWithDistortion = kPlotHeight + kPanelHeight + kPanelGap;

// Where a panel's plot area lies on the picture, in pixels from the top left.
struct PlotArea {
  double left = 0.0, top = 0.0, width = 0.0, height = 0.0;
};
// The distortion panel's: x logarithmic from spectrum::kSmoothingLowestHz (left edge) to the
// Nyquist frequency (right edge), y linear over distortion_range() (top edge: its `top`).
PlotArea distortion_area();

// The distortion panel's dB range: `top` is the highest figure drawn (THD, a harmonic or a
// noise floor) plus 3 dB, rounded up to 10 dB (-20 dB with no figure at all), and `bottom`
// kDistortionSpanDb under it; lower figures are drawn on the bottom edge.
constexpr double kDistortionSpanDb = 80.0;
struct DbRange {
  double bottom = 0.0, top = 0.0;
};
DbRange distortion_range(const DistortionTable& t);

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

// Returns an empty string, or a message naming the path and cairo's reason. `distortion`:
// nullptr or an empty table for no distortion panel (kPlotHeight pixels high), else the panel
// (kPlotHeightWithDistortion); the table's rate is the response's.
std::string write_png(const std::string& path, const std::string& title,
                      std::span<const float> w, const Analysis& a, const RoomParameters& room,
                      const spectrum::SmoothedResponse& s, bool whole_impulse = false,
                      const DistortionTable* distortion = nullptr);

}  // namespace lmsview::report
