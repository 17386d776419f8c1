// The live window's picture: what lmsview_measure --window draws after each averaged period.
//
// The layout is fixed and documented here so that a test can read a screenshot: canvas pixels,
// origin top left, y down, rectangles inclusive. The canvas is 1200 x 660 (fits a 1366 x 768
// screen with a title bar and a panel). Palette indices are the 16 PC text colours. The window
// does not resize: the window floor copies an 8-bit canvas of fixed size (the four 8000 Hz
// programs' 501 x 401 must stay exactly so), the text is an 8 x 8 bitmap font that only whole
// scales keep legible, and every coordinate here would become a function of the size.
//
// Impulse response panel (kImpulse): 20 log10 |w_i| over time in ms. Each pixel column
// holds the taps [start + c n / W, start + (c + 1) n / W) of the shown range (n taps over W
// columns), drawn as a stick from the bottom to the largest magnitude among them. The range:
//   - ranged (the default): from 1 ms before the first arrival (the first tap within 20 dB of
//     the peak) to 2 ms past where the decay meets the noise (the end of the last 10 ms block
//     from the peak's on whose energy is over 10 times the model's noise floor, the mean of
//     its quietest fifth of blocks), at least 10 ms; within the model;
//   - whole (key a): the whole model.
// The latency is marked by a dotted vertical line at its tap's column, and written above the
// panel in samples, ms and the sub-sample figure.
//
// Frequency response panel (kFrequency): x is log frequency from f_lo = max(20 Hz, rate / L)
// at the left edge to rate / 2 at the right; the response (yellow) is smoothed to 1/d octave
// (key o cycles d through 6, 3, 12, 24, 1) as spectrum::smoothed_response does; under it the
// uncertainty (light red): U_k = N_k / (K |X_k|^2) of period_noise.h, averaged over the same
// windows, in dB. Both panels' y axes: top = 10 dB above the peak level rounded to the nearest
// 10 dB, span kImpulseSpanDb / kFrequencySpanDb; levels below the bottom sit on it.
// Key p cycles an overlay on the frequency panel (light magenta, kOverlayColour): none, the
// phase, the group delay, as the report's frequency table defines them (frequency_table.h:
// the mean complex response over the same 1/d-octave window, advanced by the sub-sample latency
// so that a pure delay's phase is flat at 0, unwrapped along the grid; the group delay
// -d(phase)/d(omega) by central differences between grid neighbours; over the power
// smoothing's 4 s transform, not the report's 16 s, to cost a picture what the magnitude
// does), on the same x. Its own
// y axis, linear, written on the caption line at (kFrequency.left, kOverlayTextY) as
// "phase B .. T deg (key p)" or "group delay B .. T ms (key p)", T at the top edge, B at the
// bottom (overlay_axis); values beyond sit on the edges. Levels the table leaves out (not
// finite) break the curve.
//
// Level and state (below the panels): input peak and RMS in dBFS over the run, a clip light
// (kClipLight: filled light red once any clip was seen, and it stays so; dark grey outline
// otherwise), seconds, periods averaged, settled or why not, path changes, the clock difference.
// The time line (kTimeLine, dark grey outline) holds the run's audio time from 0 at its left
// edge to T at its right (timeline_span: T the least of 1, 2, 5 times a power of ten seconds,
// at least 10 s, not under the audio time), "0 s" written at (kTimeLine.left - 32, kLevelTextY)
// and "T s" at (kTimeLine.right + 8, kLevelTextY); dark grey fills it up to the audio time, and
// each path change the identification reports is a light cyan (kMarkColour) line across it at
// timeline_x of the time its first out-of-line period began.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "draw_target.h"
#include "input_level.h"
#include "identification.h"
#include "model_reading.h"

namespace lmsview::measure {

struct Rect {
  int left, top, right, bottom;
};

inline constexpr int kLiveWidth = 1200;
inline constexpr int kLiveHeight = 660;
inline constexpr Rect kImpulse{80, 40, 1180, 270};
inline constexpr Rect kFrequency{80, 330, 1180, 560};
inline constexpr Rect kClipLight{1120, 584, 1180, 600};
inline constexpr Rect kTimeLine{440, 586, 1060, 597};
// Text cells (the top-left pixel of the first 8x8 glyph): the latency_text() line, the level
// line, the state line with "periods averaged K" at kPeriodsTextX, the keys' line.
inline constexpr int kTitleY = 8;
inline constexpr int kLatencyTextX = 400;
inline constexpr int kLevelTextY = 588;
inline constexpr int kStateTextY = 602;
inline constexpr int kPeriodsTextX = 112;
inline constexpr int kFooterY = 648;
inline constexpr int kOverlayTextY = 314;  // kFrequency.top - 16: the overlay's caption
inline constexpr int kFrozenTextX = 928;  // kFrozenText, white, while the picture is frozen
inline constexpr const char* kFrozenText = "FROZEN (the measurement goes on)";
inline constexpr double kImpulseSpanDb = 100.0;
inline constexpr double kFrequencySpanDb = 90.0;

// Palette indices.
inline constexpr int kBackgroundColour = 0;
inline constexpr int kGridColour = 8;
inline constexpr int kTextColour = 7;
inline constexpr int kImpulseColour = 10;
inline constexpr int kResponseColour = 14;
inline constexpr int kUncertaintyColour = 12;
inline constexpr int kClipColour = 12;
inline constexpr int kMarkColour = 11;
inline constexpr int kOverlayColour = 13;

// What one picture shows: copied from the measurement on the main thread after a period.
struct LiveFrame {
  int64_t rate = 0;
  int64_t taps = 0;
  double seconds = 0.0;
  bool has_model = false;
  bool found = false;
  std::vector<float> model;          // L taps
  ModelReading reading;
  int64_t loop_turns = 0;
  int64_t periods_averaged = 0;
  bool settled = false;
  std::string why_not;               // unsettled_line(), empty when settled
  LevelFigures level;                // the whole run
  std::vector<double> uncertainty;   // U_k, bins 0 .. L / 2
  std::vector<PathChange> path_changes;
  bool clock_known = false;
  double clock_ppm = 0.0;
};

// What key p lays over the frequency response.
enum class Overlay { none, phase, group_delay };

struct ViewState {
  bool whole_model = false;   // key a
  int octave_divisor = 6;     // key o
  Overlay overlay = Overlay::none;  // key p
  bool frozen = false;        // space
};

// The next smoothing in the cycle of key o.
int next_octave_divisor(int d);
// The next overlay in the cycle of key p: none, phase, group delay.
Overlay next_overlay(Overlay o);

// The overlay's y axis for the values it shows (the finite ones count):
//   phase: from 180 floor(min / 180) to 180 ceil(max / 180) degrees, at least -180 .. 180;
//   group delay: -G .. G ms, G the least of 1, 2, 5 times a power of ten, at least 0.1 ms,
//   that is not under the largest |value|.
struct AxisRange {
  double bottom = 0.0, top = 0.0;
};
AxisRange overlay_axis(Overlay o, const std::vector<double>& values);

// The top of a panel's dB axis for a peak level: 10 dB above it rounded to the nearest 10 dB.
double axis_top_db(double peak_db);

// The taps [first, last) the impulse panel shows.
struct TapRange {
  int64_t first = 0, last = 0;
};
TapRange impulse_range(const std::vector<float>& w, int64_t latency, int64_t rate, bool whole);

// The x pixel of frequency f in the frequency panel, and the panel's lower edge f_lo.
double frequency_low_hz(int64_t rate, int64_t taps);
double frequency_x(double f, int64_t rate, int64_t taps);

// The time line's span T for `seconds` of audio, and the column of audio time t on it.
double timeline_span(double seconds);
int timeline_x(double t, double span);

// The latency line above the impulse panel, e.g. "latency 266 samples, 5.542 ms (265.98)".
std::string latency_text(const LiveFrame& f);

// Draws the whole picture (clears first).
void draw_live(DrawTarget& t, const LiveFrame& f, const ViewState& v);

}  // namespace lmsview::measure
