// An 8-bit palette canvas: the picture the window shows, and a drawing surface on its own for
// tests of the plot. Origin top left, y down; every pixel holds a palette index; starts all 0.
//
// Drawing rules (line):
//  - mode 0, a line from (x1, y1) to (x2, y2), both ends drawn. The pixels are those of the
//    Bresenham walk along the major axis (the axis with the larger extent; x on a tie) that
//    starts at the end with the smaller major coordinate: on every major step the minor
//    coordinate is the exact one rounded to the nearest, a half rounded back towards that start.
//    So swapping the ends paints the same pixels.
//  - mode 1, the outline of the box with corners (x1, y1) and (x2, y2), in any order.
//  - mode 2, the filled box with those corners.
//  - any other mode draws nothing.
//  - style is a 16-bit on/off mask; pixel number k along the figure is painted when bit
//    15 - (k mod 16) is set, the others keep their colour. k counts as follows:
//      line:    k = distance along the major axis from (x1, y1), the first end given, so the
//               pattern starts at that end whichever way the walk runs;
//      outline: one walk around the box clockwise from its top-left corner (top edge left to
//               right, right edge down, bottom edge right to left, left edge up), each pixel
//               counted once; a box one pixel wide or high is the line from its top-left to its
//               bottom-right pixel;
//      filled:  k = x - left edge, restarting on every row, so a mask gives vertical stripes.
//    0xFFFF draws solid in every mode.
//  - colour is stored as its low 8 bits.
//  - pixels off the canvas are skipped; the figure is clipped before it is walked, so a figure
//    far larger than the canvas costs no more than one that fits.
//  - coordinates beyond +-2^61 are first clamped to that bound, which keeps the arithmetic of
//    the walk exact in 128 bits; no figure that could matter on a screen is changed by it.
//
// Text: byte k of the text is drawn as its code page 437 glyph in the 8x8 cell whose top-left
// pixel is (x + 8k, y); only the glyph's set pixels are painted; clipped; no wrapping.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "draw_target.h"

namespace lmsview {

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

class Canvas final : public DrawTarget {
 public:
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }

  // Palette index at (x, y); the point must lie on the canvas.
  uint8_t pixel(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }
  // Row y, width() palette indices.
  const uint8_t* row(int y) const { return pixels_.data() + static_cast<size_t>(y) * width_; }

  // Rows written since the last call, as the span [first, last]; false when none.
  // Clears the record. The window copies these rows to the screen.
  bool take_dirty_rows(int& first, int& last);

  // The palette the canvas is shown with: 0-15 the 16 PC text colours, the rest black.
  static const std::array<Rgb, 256>& palette();

  void size(int64_t& width, int64_t& height) override;
  void line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour, int mode,
            uint16_t style) override;
  void text(int64_t x, int64_t y, std::string_view text, int colour) override;

 private:
  // 128-bit arithmetic keeps every coordinate difference and error term of int64 input exact.
  __extension__ typedef __int128 Wide;

  void mark_rows(int first, int last);
  void line_segment(Wide x1, Wide y1, Wide x2, Wide y2, uint8_t colour, uint16_t style,
                    Wide phase);
  void span_horizontal(Wide y, Wide xa, Wide xb, Wide k_at_xa, int k_step, uint8_t colour,
                       uint16_t style);
  void span_vertical(Wide x, Wide ya, Wide yb, Wide k_at_ya, int k_step, uint8_t colour,
                     uint16_t style);
  void box_outline(Wide left, Wide top, Wide right, Wide bottom, uint8_t colour,
                   uint16_t style);
  void box_filled(Wide left, Wide top, Wide right, Wide bottom, uint8_t colour, uint16_t style);

  int width_;
  int height_;
  std::vector<uint8_t> pixels_;
  int dirty_first_;
  int dirty_last_;
};

}  // namespace lmsview
