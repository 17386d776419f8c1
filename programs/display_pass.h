// One pass of the display: the mouse's effect on the vertical scale, and the bar plot of the
// coefficients with the peak readout and the two help lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "draw_target.h"

namespace lmsview {

constexpr int64_t kCanvasWidth = 501;
constexpr int64_t kCanvasHeight = 401;
constexpr int kBackground = 0;     // black
constexpr int kCoefficientColour = 10;  // bright green
constexpr int kTextColour = 14;    // yellow
constexpr int64_t kBaseline = 200;

// The window caption: a blank and a bracketed tag, 17 characters.
inline constexpr char kCaption[] = " [lmsview 8000Hz]";

// Left button alone shrinks the scale by 0.7, right alone enlarges it by 1.4, then the scale
// is clamped to [0.1, 10]. buttons is the raw state poll_mouse reports (-1 when outside).
float next_y_scale(float y_scale, int64_t buttons);

// Clears the canvas and draws w[0..count-1] as vertical lines from the baseline (tap i in
// column i/8, 100 pixels per unit at scale 1) and the texts. Returns the index of the
// largest magnitude, the lowest index among equals. extra_line, when not empty, is shown under
// the peak readout (an audio error, a change of the path); lines separated by '\n' follow
// below it.
int64_t draw_pass(DrawTarget& t, const float* w, int64_t count, float y_scale,
                  const std::string& extra_line = {});

// In place of the peak readout when the audio never ran: no index that could pass for a
// measured one.
inline constexpr char kNothingMeasured[] = "nothing measured: the audio did not start";

// Characters of 8 pixels that fit on a line from the texts' left margin (4 pixels).
constexpr size_t kTextColumns = static_cast<size_t>((kCanvasWidth - 4) / 8);

// text's lines ('\n' between them), each broken at blanks into lines of at most width
// characters (a word longer than width is cut).
std::string wrap_lines(const std::string& text, size_t width);

// The window when the audio could not be started: no plot and no peak (nothing was measured),
// kNothingMeasured where the readout would be, the message's lines ('\n' between them, each
// wrapped to the window's width) under it, and how to leave.
void draw_without_audio(DrawTarget& t, const std::string& message);

}  // namespace lmsview
