// The palette canvas on its own: lines, boxes, style masks, clipping, text and the font.
#include "canvas.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "font_cp437.h"

namespace {

using lmsview::Canvas;

// The canvas as text, one string per row: '.' for index 0, '#' for anything else.
std::vector<std::string> art(const Canvas& c) {
  std::vector<std::string> rows;
  for (int y = 0; y < c.height(); ++y) {
    std::string r;
    for (int x = 0; x < c.width(); ++x) r += c.pixel(x, y) ? '#' : '.';
    rows.push_back(r);
  }
  return rows;
}

int count_colour(const Canvas& c, int colour) {
  int n = 0;
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x) n += c.pixel(x, y) == colour;
  return n;
}

struct LineCase {
  const char* name;
  int64_t x1, y1, x2, y2;
  int mode;
  uint16_t style;
  std::vector<std::string> expected;  // 12 x 8 canvas
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class DrawLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(DrawLine, PaintsExactlyTheseOnA12x8Canvas) {
  const LineCase& c = GetParam();
  Canvas canvas(12, 8);
  canvas.line(c.x1, c.y1, c.x2, c.y2, 9, c.mode, c.style);
  EXPECT_EQ(art(canvas), c.expected);
}

const std::vector<std::string> kBlank(8, "............");

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, DrawLine, ::testing::Values(
    LineCase{"point", 3, 2, 3, 2, 0, 0xFFFF,
             {"............", "............", "...#........", "............",
              "............", "............", "............", "............"}},
    LineCase{"horizontal_both_ends", 1, 1, 6, 1, 0, 0xFFFF,
             {"............", ".######.....", "............", "............",
              "............", "............", "............", "............"}},
    LineCase{"vertical_drawn_upwards", 2, 6, 2, 1, 0, 0xFFFF,
             {"............", "..#.........", "..#.........", "..#.........",
              "..#.........", "..#.........", "..#.........", "............"}},
    LineCase{"shallow", 0, 0, 9, 3, 0, 0xFFFF,
             {"##..........", "..###.......", ".....###....", "........##..",
              "............", "............", "............", "............"}},
    LineCase{"shallow_ends_swapped", 9, 3, 0, 0, 0, 0xFFFF,
             {"##..........", "..###.......", ".....###....", "........##..",
              "............", "............", "............", "............"}},
    LineCase{"half_pixel_ties_round_towards_the_left_end", 4, 1, 0, 0, 0, 0xFFFF,
             {"###.........", "...##.......", "............", "............",
              "............", "............", "............", "............"}},
    LineCase{"rising_tie", 0, 1, 4, 0, 0, 0xFFFF,
             {"...##.......", "###.........", "............", "............",
              "............", "............", "............", "............"}},
    LineCase{"steep", 1, 0, 3, 7, 0, 0xFFFF,
             {".#..........", ".#..........", "..#.........", "..#.........",
              "..#.........", "..#.........", "...#........", "...#........"}},
    LineCase{"style_starts_at_first_end", 0, 4, 11, 4, 0, 0xE000,
             {"............", "............", "............", "............",
              "###.........", "............", "............", "............"}},
    LineCase{"style_starts_at_first_end_reversed", 11, 4, 0, 4, 0, 0xE000,
             {"............", "............", "............", "............",
              ".........###", "............", "............", "............"}},
    LineCase{"style_on_a_diagonal_counts_major_steps", 7, 7, 0, 0, 0, 0xC000,
             {"............", "............", "............", "............",
              "............", "............", "......#.....", ".......#...."}},
    LineCase{"style_repeats_every_16_pixels_and_keeps_its_phase_when_clipped",
             -16, 3, 11, 3, 0, 0x8080,
             {"............", "............", "............", "#.......#...",
              "............", "............", "............", "............"}},
    LineCase{"outline", 2, 1, 8, 5, 1, 0xFFFF,
             {"............", "..#######...", "..#.....#...", "..#.....#...",
              "..#.....#...", "..#######...", "............", "............"}},
    LineCase{"outline_corners_swapped", 8, 1, 2, 5, 1, 0xFFFF,
             {"............", "..#######...", "..#.....#...", "..#.....#...",
              "..#.....#...", "..#######...", "............", "............"}},
    // One walk clockwise from the top-left corner: top k 0-5, right k 6-8, bottom k 9-13
    // (right to left), left k 14-15 (upwards); 0xF0F0 paints k 0-3 and 8-11.
    LineCase{"outline_style_walks_clockwise", 5, 3, 0, 0, 1, 0xF0F0,
             {"####........", "............", "............", "..####......",
              "............", "............", "............", "............"}},
    LineCase{"outline_one_pixel_wide_is_a_line_from_the_top", 3, 6, 3, 2, 1, 0xA000,
             {"............", "............", "...#........", "............",
              "...#........", "............", "............", "............"}},
    // Two rows high: the walk is top edge k 0-5, right edge k 6, bottom edge k 7-11 and no
    // left edge of its own; 0x0208 paints only k 6 (and k 12, which the walk never reaches).
    LineCase{"outline_two_rows_high_has_no_left_edge_pixels", 0, 0, 5, 1, 1, 0x0208,
             {"............", ".....#......", "............", "............",
              "............", "............", "............", "............"}},
    LineCase{"filled", 9, 5, 3, 2, 2, 0xFFFF,
             {"............", "............", "...#######..", "...#######..",
              "...#######..", "...#######..", "............", "............"}},
    LineCase{"filled_style_gives_stripes_from_the_left_edge", 10, 2, 1, 1, 2, 0xF0F0,
             {"............", ".####....##.", ".####....##.", "............",
              "............", "............", "............", "............"}},
    LineCase{"unknown_mode_draws_nothing", 0, 0, 11, 7, 3, 0xFFFF, kBlank},
    LineCase{"line_entirely_off_the_canvas", -10, -10, -1, 500, 0, 0xFFFF, kBlank},
    LineCase{"diagonal_passing_beside_the_corner", -5, 3, 3, -5, 0, 0xFFFF, kBlank},
    LineCase{"line_running_off_is_drawn_to_the_edge", 5, 3, 5000, 3, 0, 0xFFFF,
             {"............", "............", "............", ".....#######",
              "............", "............", "............", "............"}},
    LineCase{"steep_line_clipped_at_both_ends", -1, -20, 7, 27, 0, 0xFFFF,
             // x = -1 + round(8 (y + 20) / 47), halves rounded towards y = -20
             {"..#.........", "...#........", "...#........", "...#........",
              "...#........", "...#........", "...#........", "....#......."}},
    LineCase{"outline_larger_than_the_canvas_leaves_only_its_visible_edge",
             -1000, -1000, 1000, 5, 1, 0xFFFF,
             {"............", "............", "............", "............",
              "............", "############", "............", "............"}},
    LineCase{"extreme_coordinates", INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, 0, 0xFFFF,
             {"#...........", ".#..........", "..#.........", "...#........",
              "....#.......", ".....#......", "......#.....", ".......#...."}}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(DrawLineColour, StoresTheLowEightBitsOfTheColour) {
  Canvas c(4, 1);
  c.line(0, 0, 3, 0, 0x10A, 0, 0xFFFF);
  EXPECT_EQ(c.pixel(0, 0), 0x0A);
  EXPECT_EQ(c.pixel(3, 0), 0x0A);
}

TEST(DrawLineFullCanvas, FilledBoxPastEveryEdgeClearsTheWholeMeasurementCanvas) {
  Canvas c(501, 401);
  c.line(0, 0, 500, 400, 5, 2, 0xFFFF);
  ASSERT_EQ(count_colour(c, 5), 501 * 401);
  c.line(0, 400, 501, -1, 0, 2, 0xFFFF);
  EXPECT_EQ(count_colour(c, 0), 501 * 401);
}

TEST(DrawLineFullCanvas, TallVerticalLinesStopAtTheCanvasEdge) {
  Canvas c(501, 401);
  c.line(250, 200, 250, -1000, 10, 0, 0xFFFF);  // a bar 1200 pixels high, upwards
  c.line(251, 200, 251, 1400, 10, 0, 0xFFFF);   // and downwards
  EXPECT_EQ(count_colour(c, 10), 201 + 201);
  for (int y = 0; y <= 200; ++y) EXPECT_EQ(c.pixel(250, y), 10) << y;
  for (int y = 200; y <= 400; ++y) EXPECT_EQ(c.pixel(251, y), 10) << y;
}

// A figure drawn on a small canvas must show exactly the pixels that the same figure, moved
// into the middle of a canvas large enough to hold it whole, has in that window: clipping
// neither loses nor adds pixels and keeps the style mask's phase.
TEST(Clipping, KeepsExactlyThePixelsOfTheUnclippedFigure) {
  constexpr int kW = 16, kH = 12, kOff = 40;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> coord(-30, 45), mode(0, 2), pick(0, 3);
  std::uniform_int_distribution<int> any_style(0, 0xFFFF);
  for (int i = 0; i < 3000; ++i) {
    const int x1 = coord(rng), y1 = coord(rng), x2 = coord(rng), y2 = coord(rng);
    const int m = mode(rng);
    const auto style = static_cast<uint16_t>(pick(rng) == 0 ? 0xFFFF : any_style(rng));
    Canvas small(kW, kH), big(kW + 2 * kOff, kH + 2 * kOff);
    small.line(x1, y1, x2, y2, 7, m, style);
    big.line(x1 + kOff, y1 + kOff, x2 + kOff, y2 + kOff, 7, m, style);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        ASSERT_EQ(small.pixel(x, y), big.pixel(x + kOff, y + kOff))
            << "mode " << m << " style " << style << " (" << x1 << "," << y1 << ")-(" << x2
            << "," << y2 << ") at pixel (" << x << "," << y << ")";
  }
}

// Every solid line: both ends painted, one pixel per step along the major axis, each within
// half a pixel of the true line, and the same pixels with the ends swapped.
TEST(LineShape, OnePixelPerMajorStepWithinHalfAPixelAndSymmetric) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 39);
  for (int i = 0; i < 3000; ++i) {
    const int x1 = coord(rng), y1 = coord(rng), x2 = coord(rng), y2 = coord(rng);
    Canvas a(40, 40), b(40, 40);
    a.line(x1, y1, x2, y2, 1, 0, 0xFFFF);
    b.line(x2, y2, x1, y1, 1, 0, 0xFFFF);
    // Built by appending: `"(" + std::to_string(...)` trips g++ 12's false -Wrestrict at -O3.
    std::string where = "(";
    where += std::to_string(x1) + "," + std::to_string(y1) + ")-(" + std::to_string(x2) + "," +
             std::to_string(y2) + ")";
    ASSERT_EQ(art(a), art(b)) << where;
    ASSERT_EQ(a.pixel(x1, y1), 1) << where;
    ASSERT_EQ(a.pixel(x2, y2), 1) << where;
    const int dx = x2 - x1, dy = y2 - y1;
    const bool x_major = std::abs(dx) >= std::abs(dy);
    const int steps = std::max(std::abs(dx), std::abs(dy));
    ASSERT_EQ(count_colour(a, 1), steps + 1) << where;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        if (!a.pixel(x, y) || steps == 0) continue;
        // Distance along the minor axis from the true line, times 2 * |major extent|.
        const long off = x_major ? 2L * ((y - y1) * dx - (x - x1) * dy)
                                 : 2L * ((x - x1) * dy - (y - y1) * dx);
        ASSERT_LE(std::abs(off), steps) << where << " pixel " << x << "," << y;
      }
  }
}

TEST(DirtyRows, RecordTheSpanOfRowsWrittenSinceTheLastLook) {
  Canvas c(20, 30);
  int first = -1, last = -1;
  EXPECT_FALSE(c.take_dirty_rows(first, last)) << "a new canvas has nothing to show";

  c.line(3, 7, 3, 12, 1, 0, 0xFFFF);
  c.line(0, 20, 5, 21, 1, 0, 0xFFFF);
  ASSERT_TRUE(c.take_dirty_rows(first, last));
  EXPECT_EQ(first, 7);
  EXPECT_EQ(last, 21);
  EXPECT_FALSE(c.take_dirty_rows(first, last)) << "taking them clears the record";

  c.line(0, 15, 10, 10, 1, 0, 0xFFFF);  // rising: the walk ends on the upper row
  ASSERT_TRUE(c.take_dirty_rows(first, last));
  EXPECT_EQ(first, 10);
  EXPECT_EQ(last, 15);

  c.line(-5, -5, -1, 40, 1, 2, 0xFFFF);  // off the canvas
  c.text(100, 3, "x", 1);
  EXPECT_FALSE(c.take_dirty_rows(first, last));

  c.line(-5, 28, 100, 40, 1, 1, 0xFFFF);  // only the top edge, row 28, is visible
  ASSERT_TRUE(c.take_dirty_rows(first, last));
  EXPECT_EQ(first, 28);
  EXPECT_EQ(last, 28);

  c.text(2, 25, "A", 1);  // the glyph's last row is empty but the cell reaches row 32
  ASSERT_TRUE(c.take_dirty_rows(first, last));
  EXPECT_EQ(first, 25);
  EXPECT_EQ(last, 29);
}

// ---- text and font

const uint8_t kGlyphA[8] = {0x38, 0x6c, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0x00};

// The cell at (x, y) on the canvas against a glyph bitmap: set bits in colour, the rest kept.
void expect_cell(const Canvas& c, int x, int y, const uint8_t glyph[8], int colour, int ground) {
  for (int r = 0; r < 8; ++r)
    for (int col = 0; col < 8; ++col) {
      const int want = (glyph[r] & (0x80 >> col)) ? colour : ground;
      EXPECT_EQ(c.pixel(x + col, y + r), want) << "cell row " << r << " column " << col;
    }
}

TEST(Font, KnownGlyphs) {
  struct Known {
    int code;
    uint8_t rows[8];
  };
  const Known known[] = {
      {0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x20, {0, 0, 0, 0, 0, 0, 0, 0}},
      {'A', {0x38, 0x6c, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0x00}},
      {0x01, {0x7e, 0x81, 0xa5, 0x81, 0xbd, 0x99, 0x81, 0x7e}},  // the face
      {0xC9, {0x00, 0x00, 0x3f, 0x30, 0x37, 0x36, 0x36, 0x36}},  // double box corner
      {0xDB, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},  // solid block
      // The three glyphs code page 437 has where the Nordic page has others.
      {0x9B, {0x18, 0x18, 0x7e, 0xc0, 0xc0, 0x7e, 0x18, 0x18}},  // cent
      {0x9D, {0x66, 0x66, 0x3c, 0x7e, 0x18, 0x7e, 0x18, 0x18}},  // yen
      {0xAF, {0x00, 0xcc, 0x66, 0x33, 0x66, 0xcc, 0x00, 0x00}},  // right guillemet
  };
  for (const Known& k : known)
    for (int r = 0; r < 8; ++r)
      EXPECT_EQ(lmsview::kFontCp437[k.code][r], k.rows[r]) << "glyph " << k.code << " row " << r;
}

TEST(Font, EveryPrintableGlyphHasPixelsAndNoTwoLettersLookAlike) {
  for (int c = 33; c < 256; ++c) {
    if (c == 255) continue;  // the non-breaking space is blank
    bool any = false;
    for (int r = 0; r < 8; ++r) any = any || lmsview::kFontCp437[c][r] != 0;
    EXPECT_TRUE(any) << "glyph " << c << " is blank";
  }
  for (int a = 'A'; a <= 'z'; ++a)
    for (int b = a + 1; b <= 'z'; ++b)
      EXPECT_NE(std::memcmp(lmsview::kFontCp437[a], lmsview::kFontCp437[b], 8), 0) << a << b;
}

TEST(DrawText, GlyphsSitInEightPixelCellsAndPaintOnlyTheirPixels) {
  Canvas c(40, 12);
  c.line(0, 0, 39, 11, 7, 2, 0xFFFF);  // grey ground that must show between glyph pixels
  c.text(3, 2, "AB\xdb", 14);
  expect_cell(c, 3, 2, kGlyphA, 14, 7);
  expect_cell(c, 11, 2, lmsview::kFontCp437['B'], 14, 7);
  expect_cell(c, 19, 2, lmsview::kFontCp437[0xDB], 14, 7);
  // Nothing outside the three cells changed.
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 40; ++x)
      if (x < 3 || x >= 27 || y < 2 || y >= 10) {
        EXPECT_EQ(c.pixel(x, y), 7) << x << "," << y;
      }
}

TEST(DrawText, NoWrappingAndNoPixelsPastTheRightEdge) {
  Canvas c(20, 20);
  c.text(4, 0, "\xdb\xdb\xdb\xdb\xdb", 1);  // 40 pixels of block from x = 4: 16 fit
  EXPECT_EQ(count_colour(c, 1), 16 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 4; x < 20; ++x) EXPECT_EQ(c.pixel(x, y), 1);
}

TEST(DrawText, ClippedGlyphsKeepTheirVisiblePart) {
  Canvas c(16, 16);
  c.text(-3, -2, "A", 5);
  // Glyph row r + 2 at canvas row r, glyph column col + 3 at canvas column col.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(c.pixel(x, y), (kGlyphA[y + 2] & (0x80 >> (x + 3))) ? 5 : 0) << x << "," << y;
  EXPECT_EQ(count_colour(c, 5), [] {
    int n = 0;
    for (int r = 2; r < 8; ++r)
      for (int col = 3; col < 8; ++col) n += (kGlyphA[r] >> (7 - col)) & 1;
    return n;
  }());
}

TEST(DrawText, TextFarOffTheCanvasDrawsNothing) {
  Canvas c(16, 16);
  c.text(-1000, 0, "A", 1);
  c.text(16, 0, "A", 1);
  c.text(0, 16, "A", 1);
  c.text(0, -8, "A", 1);
  c.text(INT64_MIN, INT64_MIN, "AAAA", 1);
  c.text(INT64_MAX, INT64_MAX, "AAAA", 1);
  EXPECT_EQ(count_colour(c, 0), 16 * 16);
  // A long text starting far left shows its later characters.
  c.text(-8 * 100, 0, std::string(100, ' ') + "\xdb", 2);
  EXPECT_EQ(count_colour(c, 2), 64);
  EXPECT_EQ(c.pixel(0, 0), 2);
  EXPECT_EQ(c.pixel(7, 7), 2);
}

TEST(DrawText, ClippingMatchesTheUnclippedText) {
  constexpr int kW = 20, kH = 12, kOff = 60;
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> x_of(-50, 30), y_of(-12, 20), len(1, 6), byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    const int x = x_of(rng), y = y_of(rng);
    std::string s;
    for (int n = len(rng); n > 0; --n) s += static_cast<char>(byte(rng));
    Canvas small(kW, kH), big(kW + 2 * kOff, kH + 2 * kOff);
    small.text(x, y, s, 3);
    big.text(x + kOff, y + kOff, s, 3);
    for (int py = 0; py < kH; ++py)
      for (int px = 0; px < kW; ++px)
        ASSERT_EQ(small.pixel(px, py), big.pixel(px + kOff, py + kOff))
            << "text at " << x << "," << y << " pixel " << px << "," << py;
  }
}

TEST(Palette, SixteenPcTextColoursThenBlack) {
  const auto& p = Canvas::palette();
  const lmsview::Rgb pc[16] = {
      {0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
      {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
      {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
      {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
  };
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], pc[i]) << i;
  EXPECT_EQ(p[10], (lmsview::Rgb{85, 255, 85}));
  EXPECT_EQ(p[14], (lmsview::Rgb{255, 255, 85}));
  for (int i = 16; i < 256; ++i) EXPECT_EQ(p[i], (lmsview::Rgb{0, 0, 0})) << i;
}

TEST(CanvasStart, AllIndexZeroAndSizeAsMade) {
  Canvas c(501, 401);
  int64_t w = 0, h = 0;
  c.size(w, h);
  EXPECT_EQ(w, 501);
  EXPECT_EQ(h, 401);
  EXPECT_EQ(count_colour(c, 0), 501 * 401);
}

}  // namespace
