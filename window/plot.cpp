// Plot primitives: the y-up frame of the display over the y-down canvas.
#include "plot.h"

#include <string>

namespace lmsview {

namespace {

// Asks the target for its size on every call and keeps only the height, so primitives follow a
// canvas that changes size.
int64_t height(DrawTarget& t) {
  int64_t w = 0, h = 0;
  t.size(w, h);
  return h;
}

// Flips both endpoints into y-down rows: with height 480, y 0 lands on row 479 and y 479 on row 0.
void line_mode(DrawTarget& t, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour,
               int mode, uint16_t style) {
  const int64_t h = height(t);
  t.line(x1, h - y1 - 1, x2, h - y2 - 1, colour, mode, style);
}

constexpr int kLine = 0, kBox = 1, kFilledBox = 2;
constexpr char kSolidBlock = static_cast<char>(219);

}  // namespace

// A point is a solid line of zero length.
void plot_point(DrawTarget& t, int64_t x, int64_t y, int colour) {
  line_mode(t, x, y, x, y, colour, kLine, kSolid);
}

void plot_line(DrawTarget& t, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour) {
  line_mode(t, x1, y1, x2, y2, colour, kLine, kSolid);
}

void plot_line_styled(DrawTarget& t, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour,
                      uint16_t style) {
  line_mode(t, x1, y1, x2, y2, colour, kLine, style);
}

void plot_box(DrawTarget& t, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour) {
  line_mode(t, x1, y1, x2, y2, colour, kBox, kSolid);
}

void plot_box_filled(DrawTarget& t, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour) {
  line_mode(t, x1, y1, x2, y2, colour, kFilledBox, kSolid);
}

void plot_text(DrawTarget& t, int64_t x, int64_t y, std::string_view text, int colour) {
  // With height 480 and y 0 the cell top is row 472, so the glyph fills rows 472 to 479.
  t.text(x, height(t) - y - 8, text, colour);
}

void plot_text_bold(DrawTarget& t, int64_t x, int64_t y, std::string_view text, int colour) {
  const int64_t row = height(t) - y - 8;
  // Offsets -1 to 1 on both axes thicken each stroke by a pixel all round.
  for (int64_t i = -1; i <= 1; ++i) {
    for (int64_t j = -1; j <= 1; ++j) t.text(x + i, row + j, text, colour);
  }
}

void plot_bar(DrawTarget& t, int64_t x, int64_t y, int64_t n, int colour) {
  // n of zero or below gives an empty string, so each copy draws nothing.
  const std::string bar(n > 0 ? static_cast<size_t>(n) : 0, kSolidBlock);
  const int64_t row = height(t) - y - 8;
  // Only columns -1 and 0: the bar widens leftwards by one pixel.
  for (int64_t i = -1; i <= 0; ++i) {
    for (int64_t j = -1; j <= 1; ++j) t.text(x + i, row + j, bar, colour);
  }
}

}  // namespace lmsview
