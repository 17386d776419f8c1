// The display pass: a bar plot of the model's coefficients around a baseline.
//
// Column and height are rounded to nearest with ties to even, and the height is computed in
// float as (w * scale) * 100 + 200, so that a given coefficient always lands on the same pixel.
#include "display_pass.h"

#include <cmath>
#include <string_view>

#include "model.h"
#include "plot.h"

namespace lmsview {

namespace {
constexpr double kShrink = 0.7;
constexpr double kEnlarge = 1.4;
constexpr float kMinScale = 0.1f;
constexpr float kMaxScale = 10.0f;
constexpr float kPixelsPerUnit = 100.0f;

// Round to nearest, ties to even (the default floating-point rounding mode).
int64_t round_even(double v) { return std::llrint(v); }

// Message lines go down the window from the one under the peak readout.
void draw_message_lines(DrawTarget& t, const std::string& lines) {
  int64_t y = 376;
  for (size_t begin = 0; begin < lines.size(); y -= 12) {
    size_t end = lines.find('\n', begin);
    if (end == std::string::npos) end = lines.size();
    plot_text(t, 4, y, lines.substr(begin, end - begin), kTextColour);
    begin = end + 1;
  }
}
}  // namespace

float next_y_scale(float y_scale, int64_t buttons) {
  // Equality, not bit tests: both buttons together, the middle button and "outside" do nothing.
  if (buttons == 1) y_scale = static_cast<float>(static_cast<double>(y_scale) * kShrink);
  if (buttons == 2) y_scale = static_cast<float>(static_cast<double>(y_scale) * kEnlarge);
  if (!(static_cast<double>(y_scale) >= 0.1)) y_scale = kMinScale;
  if (!(kMaxScale >= y_scale)) y_scale = kMaxScale;
  return y_scale;
}

int64_t draw_pass(DrawTarget& t, const float* w, int64_t count, float y_scale,
                  const std::string& extra_line) {
  plot_box_filled(t, 0, 0, kCanvasWidth, kCanvasHeight, kBackground);

  const int64_t peak_pos = peak_index(w, count);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t x = round_even(static_cast<double>(i) / 8.0);
    const float height = (w[i] * y_scale) * kPixelsPerUnit + static_cast<float>(kBaseline);
    plot_line(t, x, kBaseline, x, round_even(height), kCoefficientColour);
  }

  plot_text(t, 4, 388, "peak pos : " + std::to_string(peak_pos), kTextColour);
  draw_message_lines(t, extra_line);
  plot_text(t, 4, 16, "click mouse button to change Y-axis scale", kTextColour);
  plot_text(t, 4, 4, "hit ctrl-C or ESC key to exit", kTextColour);
  return peak_pos;
}

std::string wrap_lines(const std::string& text, size_t width) {
  std::string out;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string_view rest(text.data() + begin, end - begin);
    do {
      size_t cut = rest.size();
      if (cut > width) {
        const size_t blank = rest.rfind(' ', width);
        cut = blank == std::string_view::npos || blank == 0 ? width : blank;
      }
      if (!out.empty()) out += '\n';
      out += rest.substr(0, cut);
      rest.remove_prefix(cut);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    } while (!rest.empty());
    begin = end + 1;
  }
  return out;
}

void draw_without_audio(DrawTarget& t, const std::string& message) {
  plot_box_filled(t, 0, 0, kCanvasWidth, kCanvasHeight, kBackground);
  plot_text(t, 4, 388, kNothingMeasured, kTextColour);
  draw_message_lines(t, wrap_lines(message, kTextColumns));
  plot_text(t, 4, 4, "hit ctrl-C or ESC key to exit", kTextColour);
}

}  // namespace lmsview
