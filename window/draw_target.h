// A surface the plot primitives draw on: the live window, or a bare canvas in tests.
// Coordinates are canvas pixels, origin top left, y down; colours are palette indices.
#pragma once

#include <cstdint>
#include <string_view>

namespace lmsview {

class DrawTarget {
 public:
  virtual ~DrawTarget() = default;
  virtual void size(int64_t& width, int64_t& height) = 0;
  // mode 0 line, 1 box outline, 2 filled box; style is a 16-bit on/off mask used from bit 15.
  virtual void line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour, int mode,
                    uint16_t style) = 0;
  // Byte k of text drawn as its code page 437 glyph in the 8x8 cell at (x + 8k, y).
  virtual void text(int64_t x, int64_t y, std::string_view text, int colour) = 0;
};

}  // namespace lmsview
