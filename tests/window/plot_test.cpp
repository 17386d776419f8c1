// The plot primitives turn the plot frame (origin bottom left, y up) into calls on the draw
// target (origin top left, y down). A target that records its calls shows each primitive's
// rows, modes, styles and repeats exactly; a 401-row target, as the window has.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plot.h"

namespace {

// One recorded draw call. The defaulted == compares every field, so a text call must match with
// zeros in x2, y2, mode and style, and a line call must match with an empty text.
struct Call {
  std::string what;  // "line" or "text"
  int64_t x1, y1, x2, y2;
  int mode;
  uint16_t style;
  std::string text;
  int colour;
  bool operator==(const Call&) const = default;
};

// Reports a 501x401 target, so the bottom plot row lands on target row 400 and a plot y becomes
// 400 - y. Both kinds of call are appended to calls in the order they are made.
class RecordingTarget : public lmsview::DrawTarget {
 public:
  void size(int64_t& width, int64_t& height) override {
    width = 501;
    height = 401;
  }
  void line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour, int mode,
            uint16_t style) override {
    calls.push_back({"line", x1, y1, x2, y2, mode, style, "", colour});
  }
  void text(int64_t x, int64_t y, std::string_view t, int colour) override {
    calls.push_back({"text", x, y, 0, 0, 0, 0, std::string(t), colour});
  }
  std::vector<Call> calls;
};

// Expected line call with colour 5, the colour that every case passes.
Call line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int mode, uint16_t style) {
  return {"line", x1, y1, x2, y2, mode, style, "", 5};
}
// Expected text call, shaped the way RecordingTarget::text records one.
Call text(int64_t x, int64_t y, const std::string& t) { return {"text", x, y, 0, 0, 0, 0, t, 5}; }

TEST(PlotPrimitives, MapThePlotFrameOntoTheTarget) {
  using lmsview::DrawTarget;
  // Three copies of byte 219, the string that plot_bar of length 3 is expected to hand the target.
  const std::string block3(3, static_cast<char>(219));
  struct Case {
    const char* name;
    std::function<void(DrawTarget&)> draw;
    std::vector<Call> expected;
  };
  // Each row follows from 400 - y: the box's y 20 and 60 become 380 and 340. Text at y 388 lands
  // on row 5, since 400 - 388 = 12 is the cell's bottom row and the call takes the row seven above
  // it. Bold text at y 100 centres on 293, with offsets -1, 0 and +1 in x and y. The bar takes
  // only x offsets -1 and 0. Mode 0 is a line, 1 a box outline and 2 a filled box.
  const Case cases[] = {
      {"point", [](DrawTarget& t) { lmsview::plot_point(t, 7, 0, 5); },
       {line(7, 400, 7, 400, 0, 0xFFFF)}},
      {"line", [](DrawTarget& t) { lmsview::plot_line(t, 1, 2, 30, 200, 5); },
       {line(1, 398, 30, 200, 0, 0xFFFF)}},
      {"styled line", [](DrawTarget& t) { lmsview::plot_line_styled(t, 1, 2, 30, 2, 5, 0xF0F0); },
       {line(1, 398, 30, 398, 0, 0xF0F0)}},
      {"box", [](DrawTarget& t) { lmsview::plot_box(t, 10, 20, 40, 60, 5); },
       {line(10, 380, 40, 340, 1, 0xFFFF)}},
      {"filled box", [](DrawTarget& t) { lmsview::plot_box_filled(t, 0, 0, 501, 401, 5); },
       {line(0, 400, 501, -1, 2, 0xFFFF)}},
      {"text: y names the cell's bottom row", [](DrawTarget& t) { lmsview::plot_text(t, 4, 388, "ab", 5); },
       {text(4, 5, "ab")}},
      {"bold text: nine copies, x outer, y inner",
       [](DrawTarget& t) { lmsview::plot_text_bold(t, 10, 100, "x", 5); },
       {text(9, 292, "x"), text(9, 293, "x"), text(9, 294, "x"), text(10, 292, "x"),
        text(10, 293, "x"), text(10, 294, "x"), text(11, 292, "x"), text(11, 293, "x"),
        text(11, 294, "x")}},
      {"bar: six copies of n solid blocks, two columns",
       [](DrawTarget& t) { lmsview::plot_bar(t, 10, 100, 3, 5); },
       {text(9, 292, block3), text(9, 293, block3), text(9, 294, block3), text(10, 292, block3),
        text(10, 293, block3), text(10, 294, block3)}},
      {"bar of no length draws empty texts",
       [](DrawTarget& t) { lmsview::plot_bar(t, 0, 0, -2, 5); },
       {text(-1, 392, ""), text(-1, 393, ""), text(-1, 394, ""), text(0, 392, ""),
        text(0, 393, ""), text(0, 394, "")}},
  };
  for (const Case& c : cases) {
    // A fresh target for each case, so calls holds that case's calls alone.
    RecordingTarget t;
    c.draw(t);
    EXPECT_EQ(t.calls, c.expected) << c.name;
  }
}

}  // namespace
