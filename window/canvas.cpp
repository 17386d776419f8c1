// Palette canvas drawing: Bresenham lines, box outlines and filled boxes with a 16-bit style
// mask, and 8x8 code page 437 text, all clipped to the canvas before the pixels are walked.
#include "canvas.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "font_cp437.h"

namespace lmsview {

namespace {

__extension__ typedef __int128 WideInt;

// floor(a / b) and ceil(a / b) for b > 0; C++ division truncates towards zero.
WideInt floor_div(WideInt a, WideInt b) {
  WideInt q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
WideInt ceil_div(WideInt a, WideInt b) { return -floor_div(-a, b); }

bool style_bit(uint16_t style, WideInt k) {
  int m = static_cast<int>(((k % 16) + 16) % 16);
  return (style & (0x8000u >> m)) != 0;
}

}  // namespace

Canvas::Canvas(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<size_t>(width_) * height_, 0),
      dirty_first_(INT_MAX),
      dirty_last_(-1) {}

const std::array<Rgb, 256>& Canvas::palette() {
  // The 16 colours of the PC text modes; the rest of the palette is left black.
  static const std::array<Rgb, 256> colours = [] {
    std::array<Rgb, 256> p{};
    const Rgb text_colours[16] = {
        {0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
        {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
        {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
        {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
    };
    std::copy(std::begin(text_colours), std::end(text_colours), p.begin());
    return p;
  }();
  return colours;
}

bool Canvas::take_dirty_rows(int& first, int& last) {
  if (dirty_last_ < dirty_first_) return false;
  first = dirty_first_;
  last = dirty_last_;
  dirty_first_ = INT_MAX;
  dirty_last_ = -1;
  return true;
}

void Canvas::mark_rows(int first, int last) {
  dirty_first_ = std::min(dirty_first_, first);
  dirty_last_ = std::max(dirty_last_, last);
}

void Canvas::size(int64_t& width, int64_t& height) {
  width = width_;
  height = height_;
}

// Pixels (x, y) for x between xa and xb (either order); pixel x is number
// k_at_xa + k_step * (x - xa) of its figure for the style mask.
void Canvas::span_horizontal(Wide y, Wide xa, Wide xb, Wide k_at_xa, int k_step,
                             uint8_t colour, uint16_t style) {
  if (y < 0 || y >= height_) return;
  Wide lo = std::max<Wide>(std::min(xa, xb), 0);
  Wide hi = std::min<Wide>(std::max(xa, xb), width_ - 1);
  if (lo > hi) return;
  uint8_t* row = pixels_.data() + static_cast<size_t>(y) * width_;
  if (style == 0xFFFF) {
    std::memset(row + static_cast<size_t>(lo), colour, static_cast<size_t>(hi - lo + 1));
  } else {
    for (Wide x = lo; x <= hi; ++x)
      if (style_bit(style, k_at_xa + k_step * (x - xa))) row[static_cast<size_t>(x)] = colour;
  }
  mark_rows(static_cast<int>(y), static_cast<int>(y));
}

void Canvas::span_vertical(Wide x, Wide ya, Wide yb, Wide k_at_ya, int k_step, uint8_t colour,
                           uint16_t style) {
  if (x < 0 || x >= width_) return;
  Wide lo = std::max<Wide>(std::min(ya, yb), 0);
  Wide hi = std::min<Wide>(std::max(ya, yb), height_ - 1);
  if (lo > hi) return;
  const size_t stride = static_cast<size_t>(width_);
  uint8_t* p = pixels_.data() + static_cast<size_t>(lo) * stride + static_cast<size_t>(x);
  if (style == 0xFFFF) {
    for (Wide y = lo; y <= hi; ++y, p += stride) *p = colour;
  } else {
    for (Wide y = lo; y <= hi; ++y, p += stride)
      if (style_bit(style, k_at_ya + k_step * (y - ya))) *p = colour;
  }
  mark_rows(static_cast<int>(lo), static_cast<int>(hi));
}

// A line of any slope. phase is the style number of the pixel at (x1, y1).
void Canvas::line_segment(Wide x1, Wide y1, Wide x2, Wide y2, uint8_t colour, uint16_t style,
                          Wide phase) {
  if (y1 == y2) {
    span_horizontal(y1, x1, x2, phase, x2 >= x1 ? 1 : -1, colour, style);
    return;
  }
  if (x1 == x2) {
    span_vertical(x1, y1, y2, phase, y2 >= y1 ? 1 : -1, colour, style);
    return;
  }

  // Walk in (major, minor) coordinates; the lambdas map back to the canvas.
  const Wide adx = x2 > x1 ? x2 - x1 : x1 - x2;
  const Wide ady = y2 > y1 ? y2 - y1 : y1 - y2;
  const bool x_major = adx >= ady;
  const Wide major1 = x_major ? x1 : y1;
  Wide s_major, s_minor, e_major, e_minor;  // the walk starts at the smaller major coordinate
  {
    Wide a_major = x_major ? x1 : y1, a_minor = x_major ? y1 : x1;
    Wide b_major = x_major ? x2 : y2, b_minor = x_major ? y2 : x2;
    if (a_major > b_major) {
      std::swap(a_major, b_major);
      std::swap(a_minor, b_minor);
    }
    s_major = a_major, s_minor = a_minor, e_major = b_major, e_minor = b_minor;
  }
  const Wide d_major = e_major - s_major;                       // > 0
  const Wide d_minor = e_minor > s_minor ? e_minor - s_minor : s_minor - e_minor;  // > 0
  const int minor_dir = e_minor > s_minor ? 1 : -1;
  const Wide major_size = x_major ? width_ : height_;
  const Wide minor_size = x_major ? height_ : width_;

  // After t major steps the minor offset is m(t) = floor((2 d_minor t + d_major - 1) /
  // (2 d_major)): the exact offset d_minor t / d_major rounded, a half rounded down.
  // m(t) >= q holds from t = first_reaching(q) on.
  auto first_reaching = [&](Wide q) -> Wide {
    if (q <= 0) return 0;
    return ceil_div(2 * d_major * q - d_major + 1, 2 * d_minor);
  };

  // Steps whose major coordinate lies on the canvas.
  Wide t_lo = std::max<Wide>(0, -s_major);
  Wide t_hi = std::min<Wide>(d_major, major_size - 1 - s_major);
  // Steps whose minor coordinate lies on the canvas: m(t) within [m_lo, m_hi].
  Wide m_lo, m_hi;
  if (minor_dir > 0) {
    m_lo = -s_minor;
    m_hi = minor_size - 1 - s_minor;
  } else {
    m_lo = s_minor - (minor_size - 1);
    m_hi = s_minor;
  }
  t_lo = std::max(t_lo, first_reaching(m_lo));
  t_hi = std::min(t_hi, first_reaching(m_hi + 1) - 1);
  if (t_lo > t_hi) return;

  const Wide two_major = 2 * d_major;
  const Wide start_num = 2 * d_minor * t_lo + d_major - 1;
  Wide m = floor_div(start_num, two_major);
  Wide rem = start_num - m * two_major;  // 0 <= rem < two_major
  const Wide two_minor = 2 * d_minor;    // <= two_major: at most one minor step per major step

  int row_a = 0, row_b = 0;
  for (Wide t = t_lo; t <= t_hi; ++t) {
    const Wide major = s_major + t;
    const Wide minor = s_minor + minor_dir * m;
    const Wide k = phase + (major > major1 ? major - major1 : major1 - major);
    const Wide x = x_major ? major : minor;
    const Wide y = x_major ? minor : major;
    if (style == 0xFFFF || style_bit(style, k))
      pixels_[static_cast<size_t>(y) * width_ + static_cast<size_t>(x)] = colour;
    if (t == t_lo) row_a = static_cast<int>(y);
    if (t == t_hi) row_b = static_cast<int>(y);
    rem += two_minor;
    if (rem >= two_major) {
      rem -= two_major;
      ++m;
    }
  }
  mark_rows(std::min(row_a, row_b), std::max(row_a, row_b));
}

void Canvas::box_outline(Wide left, Wide top, Wide right, Wide bottom, uint8_t colour,
                         uint16_t style) {
  if (left == right || top == bottom) {
    line_segment(left, top, right, bottom, colour, style, 0);
    return;
  }
  const Wide w = right - left;  // pixels on the top edge after its first: w
  const Wide h = bottom - top;
  span_horizontal(top, left, right, 0, 1, colour, style);
  span_vertical(right, top + 1, bottom, w + 1, 1, colour, style);
  span_horizontal(bottom, right - 1, left, w + h + 1, -1, colour, style);
  if (h >= 2) span_vertical(left, bottom - 1, top + 1, 2 * w + h + 1, -1, colour, style);
}

void Canvas::box_filled(Wide left, Wide top, Wide right, Wide bottom, uint8_t colour,
                        uint16_t style) {
  const Wide lo = std::max<Wide>(top, 0);
  const Wide hi = std::min<Wide>(bottom, height_ - 1);
  for (Wide y = lo; y <= hi; ++y) span_horizontal(y, left, right, 0, 1, colour, style);
}

void Canvas::line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour, int mode,
                  uint16_t style) {
  const auto c = static_cast<uint8_t>(colour);
  // Keeps every product of two coordinate differences within 128 bits.
  constexpr int64_t kLimit = int64_t{1} << 61;
  x1 = std::clamp(x1, -kLimit, kLimit);
  y1 = std::clamp(y1, -kLimit, kLimit);
  x2 = std::clamp(x2, -kLimit, kLimit);
  y2 = std::clamp(y2, -kLimit, kLimit);
  switch (mode) {
    case 0:
      line_segment(x1, y1, x2, y2, c, style, 0);
      break;
    case 1:
      box_outline(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2), c,
                  style);
      break;
    case 2:
      box_filled(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2), c,
                 style);
      break;
    default:
      break;
  }
}

void Canvas::text(int64_t x, int64_t y, std::string_view text, int colour) {
  const auto c = static_cast<uint8_t>(colour);
  const Wide row_lo = std::max<Wide>(y, 0);
  const Wide row_hi = std::min<Wide>(Wide{y} + 7, height_ - 1);
  if (row_lo > row_hi) return;
  // Only the cells that reach the canvas: from the first whose right column is >= 0 to the
  // last whose left column is < width.
  const Wide n = static_cast<Wide>(text.size());
  const Wide k_lo = std::max<Wide>(0, ceil_div(-Wide{x} - 7, 8));
  const Wide k_hi = std::min<Wide>(n - 1, floor_div(width_ - 1 - Wide{x}, 8));
  bool painted = false;
  for (Wide k = k_lo; k <= k_hi; ++k) {
    const uint8_t* glyph = kFontCp437[static_cast<uint8_t>(text[static_cast<size_t>(k)])];
    const Wide cell_x = Wide{x} + 8 * k;
    const int col_lo = static_cast<int>(std::max<Wide>(0, -cell_x));
    const int col_hi = static_cast<int>(std::min<Wide>(7, width_ - 1 - cell_x));
    for (Wide py = row_lo; py <= row_hi; ++py) {
      const uint8_t bits = glyph[static_cast<int>(py - y)];
      if (bits == 0) continue;
      uint8_t* row = pixels_.data() + static_cast<size_t>(py) * width_;
      for (int col = col_lo; col <= col_hi; ++col)
        if (bits & (0x80u >> col)) {
          row[static_cast<size_t>(cell_x + col)] = c;
          painted = true;
        }
    }
  }
  if (painted) mark_rows(static_cast<int>(row_lo), static_cast<int>(row_hi));
}

}  // namespace lmsview
