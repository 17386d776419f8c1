// The display pass drawn onto a bare canvas: where each coefficient lands, the scale control,
// the peak rule and the texts, and one whole canvas against a golden picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "canvas.h"
#include "display_pass.h"
#include "display_share.h"

namespace {

using lmsview::Canvas;
using lmsview::N;

constexpr int kGreen = lmsview::kCoefficientColour;

Canvas draw(const std::vector<float>& w, float y_scale = 1.0f, int64_t* peak = nullptr) {
  Canvas c(501, 401);
  const int64_t p = lmsview::draw_pass(c, w.data(), N, y_scale);
  if (peak != nullptr) *peak = p;
  return c;
}

// Rows of column x painted green, as [top, bottom]; {-1, -1} when none.
std::pair<int, int> green_span(const Canvas& c, int x) {
  int top = -1, bottom = -1;
  for (int y = 0; y < c.height(); ++y) {
    if (c.pixel(x, y) == kGreen) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  return {top, bottom};
}

TEST(DisplayPass, TapsMapToColumnsWithTiesToEven) {
  struct Case {
    int64_t first_tap, last_tap, column;
  };
  const Case cases[] = {{0, 4, 0}, {5, 11, 1}, {12, 20, 2}, {21, 27, 3}, {3996, 3999, 500}};
  for (const Case& c : cases) {
    for (int64_t tap = c.first_tap - 1; tap <= c.last_tap + 1; ++tap) {
      if (tap < 0 || tap >= N) continue;
      std::vector<float> w(N, 0.0f);
      w[tap] = 1.0f;
      const Canvas canvas = draw(w);
      const bool inside = tap >= c.first_tap && tap <= c.last_tap;
      EXPECT_EQ(green_span(canvas, static_cast<int>(c.column)).first == 100, inside)
          << "tap " << tap << " column " << c.column;
    }
  }
}

TEST(DisplayPass, HeightsAroundTheBaseline) {
  struct Case {
    float value, y_scale;
    int top, bottom;
  };
  const Case cases[] = {
      {0.005f, 1.0f, 200, 200},   // 200.5 rounds to even: one pixel on the baseline
      {0.015f, 1.0f, 198, 200},   // 201.5 rounds up to 202
      {1.0f, 1.0f, 100, 200},
      {-1.0f, 1.0f, 200, 300},
      {1.0f, 10.0f, 0, 200},      // 1200 pixels high: clipped at the canvas edge
      {-1.0f, 10.0f, 200, 400},
      {0.0f, 1.0f, 200, 200},
  };
  for (const Case& c : cases) {
    std::vector<float> w(N, 0.0f);
    w[800] = c.value;  // column 100
    const Canvas canvas = draw(w, c.y_scale);
    EXPECT_EQ(green_span(canvas, 100), std::make_pair(c.top, c.bottom))
        << c.value << " at scale " << c.y_scale;
  }
}

TEST(DisplayPass, ScaleSequencesAndClamps) {
  const double left[] = {0.7, 0.49, 0.343, 0.2401, 0.16807, 0.117649};
  const double right[] = {1.4, 1.96, 2.744, 3.8416, 5.37824, 7.529536};
  float down = 1.0f, up = 1.0f;
  for (int pass = 0; pass < 6; ++pass) {
    const float expect_down = static_cast<float>(static_cast<double>(down) * 0.7);
    const float expect_up = static_cast<float>(static_cast<double>(up) * 1.4);
    down = lmsview::next_y_scale(down, 1);
    up = lmsview::next_y_scale(up, 2);
    EXPECT_EQ(down, expect_down);
    EXPECT_EQ(up, expect_up);
    EXPECT_NEAR(down, left[pass], 1e-6);
    EXPECT_NEAR(up, right[pass], 1e-5);
  }
  EXPECT_EQ(lmsview::next_y_scale(down, 1), 0.1f) << "0.0823543 clamps to the float 0.1";
  EXPECT_EQ(lmsview::next_y_scale(up, 2), 10.0f) << "10.54135 clamps to 10";
  EXPECT_EQ(lmsview::next_y_scale(0.1f, 1), 0.1f);

  for (int64_t buttons : {0, 3, 4, 5, 6, 7, -1}) {
    EXPECT_EQ(lmsview::next_y_scale(2.5f, buttons), 2.5f) << "buttons " << buttons;
  }
}

TEST(DisplayPass, PeakIsTheLowestIndexOfTheLargestMagnitude) {
  struct Case {
    std::vector<std::pair<int64_t, float>> values;
    int64_t peak;
  };
  const Case cases[] = {
      {{}, 0},
      {{{17, 0.25f}}, 17},
      {{{100, 0.5f}, {50, -0.5f}}, 50},
      {{{3999, -0.75f}, {10, 0.5f}}, 3999},
      {{{7, 0.3f}, {8, std::nextafter(0.3f, 1.0f)}}, 8},
  };
  for (const Case& c : cases) {
    std::vector<float> w(N, 0.0f);
    for (auto [i, v] : c.values) w[i] = v;
    int64_t peak = -1;
    const Canvas canvas = draw(w, 1.0f, &peak);
    EXPECT_EQ(peak, c.peak);
  }
}

// The canvas as a plain PGM-like text: one row per line, one hex digit per pixel.
std::string dump(const Canvas& c) {
  std::ostringstream out;
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) out << "0123456789abcdef"[c.pixel(x, y) & 15];
    out << '\n';
  }
  return out.str();
}

TEST(DisplayPass, TextRowsAndGoldenCanvas) {
  std::vector<float> w(N, 0.0f);
  for (int64_t i = 0; i < N; ++i) {
    w[i] = static_cast<float>(0.8 * std::exp(-i / 400.0) * std::cos(i * 0.05));
  }
  w[266] = 1.25f;
  int64_t peak = -1;
  const Canvas canvas = draw(w, 1.4f, &peak);
  EXPECT_EQ(peak, 266);

  // Each text's 8-pixel cell: yellow appears within it and nowhere between the texts.
  auto yellow_rows = [&](int top) {
    int n = 0;
    for (int y = top; y < top + 8; ++y)
      for (int x = 0; x < 501; ++x) n += canvas.pixel(x, y) == lmsview::kTextColour;
    return n;
  };
  EXPECT_GT(yellow_rows(5), 0) << "peak readout at row 5";
  EXPECT_GT(yellow_rows(377), 0) << "help line at row 377";
  EXPECT_GT(yellow_rows(389), 0) << "exit line at row 389";
  EXPECT_EQ(yellow_rows(13) + yellow_rows(21), 0);

  const std::string golden_path = std::string(LMSVIEW_TEST_DATA) + "/display_pass.golden";
  if (std::getenv("LMSVIEW_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << dump(canvas);
  std::ifstream golden(golden_path);
  ASSERT_TRUE(golden) << "missing " << golden_path;
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(dump(canvas), expected.str()) << "canvas differs from " << golden_path;
}

// Message lines wider than the window break at blanks; short lines and line breaks stay.
TEST(DisplayPass, WrapLinesAtBlanks) {
  struct Case {
    const char* text;
    size_t width;
    const char* wrapped;
  };
  const Case cases[] = {
      {"", 10, ""},
      {"short", 10, "short"},
      {"exactly 10", 10, "exactly 10"},
      {"one two three", 7, "one two\nthree"},
      {"one two three", 8, "one two\nthree"},
      {"a\nb c d", 3, "a\nb c\nd"},
      {"abcdefghijk lm", 5, "abcde\nfghij\nk lm"},  // a word longer than a line is cut
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lmsview::wrap_lines(c.text, c.width), c.wrapped) << c.text << " at " << c.width;
  }
  EXPECT_EQ(lmsview::kTextColumns, 62u);  // 62 glyphs of 8 pixels from x = 4 in 501
}

// Without audio the window must not show a plot or a peak index that could pass for a
// measurement: no green at all, and the readout's row is not that of a model of zeros.
TEST(DisplayPass, WithoutAudioNoPlotAndNoPeak) {
  Canvas c(501, 401);
  lmsview::draw_without_audio(c, "cannot open the audio stream: Device unavailable\nsecond line");
  const Canvas zeros = draw(std::vector<float>(N, 0.0f));
  auto count = [](const Canvas& canvas, int top, int rows, int colour) {
    int n = 0;
    for (int y = top; y < top + rows; ++y)
      for (int x = 0; x < 501; ++x) n += canvas.pixel(x, y) == colour;
    return n;
  };
  EXPECT_EQ(count(c, 0, 401, kGreen), 0) << "a plot is drawn";
  EXPECT_GT(count(zeros, 0, 401, kGreen), 0);  // the control: zeros draw the baseline
  bool readout_differs = false;
  for (int y = 5; y < 13; ++y)
    for (int x = 0; x < 501; ++x) readout_differs |= c.pixel(x, y) != zeros.pixel(x, y);
  EXPECT_TRUE(readout_differs) << "the readout row shows what a model of zeros shows";
  EXPECT_GT(count(c, 5, 8, lmsview::kTextColour), 0) << "nothing where the readout was";
  EXPECT_GT(count(c, 17, 8, lmsview::kTextColour), 0) << "first message line";
  EXPECT_GT(count(c, 29, 8, lmsview::kTextColour), 0) << "second message line";
  EXPECT_EQ(count(c, 41, 8, lmsview::kTextColour), 0) << "a third line from two";
  EXPECT_EQ(count(c, 377, 8, lmsview::kTextColour), 0) << "the mouse help without a plot";
  EXPECT_GT(count(c, 389, 8, lmsview::kTextColour), 0) << "how to leave";

  // A sentence wider than the window goes on the next line, not off its edge.
  Canvas wide(501, 401);
  lmsview::draw_without_audio(wide, std::string(40, 'x') + ' ' + std::string(40, 'y'));
  EXPECT_GT(count(wide, 29, 8, lmsview::kTextColour), 0) << "the second half on a second line";
}

}  // namespace
