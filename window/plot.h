// Plot primitives in a frame whose origin is the bottom-left pixel and whose y axis points up,
// drawn through a DrawTarget (origin top left, y down). Each primitive asks the target for its
// height H on every call: lines and boxes land on screen row H - y - 1, text on row H - y - 8,
// so a text's y names the bottom row of its 8-pixel cell.
//
// The display pass draws with plot_box_filled, plot_line and plot_text. The other five
// (plot_point, plot_line_styled, plot_box, plot_text_bold, plot_bar) are kept on purpose: the
// eight together are the plotting set the window services offer every program, and the window
// tests draw each of them against the canvas pixel for pixel.
#pragma once

#include <cstdint>
#include <string_view>

#include "draw_target.h"

namespace lmsview {

constexpr uint16_t kSolid = 0xFFFF;

void plot_point(DrawTarget& t, int64_t x, int64_t y, int colour);
void plot_line(DrawTarget& t, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour);
void plot_line_styled(DrawTarget& t, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour,
                      uint16_t style);
void plot_box(DrawTarget& t, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour);
void plot_box_filled(DrawTarget& t, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour);
void plot_text(DrawTarget& t, int64_t x, int64_t y, std::string_view text, int colour);
// Nine offset copies: a heavier text.
void plot_text_bold(DrawTarget& t, int64_t x, int64_t y, std::string_view text, int colour);
// n solid blocks (glyph 219) drawn six times, two columns by three rows of offsets.
void plot_bar(DrawTarget& t, int64_t x, int64_t y, int64_t n, int colour);

}  // namespace lmsview
