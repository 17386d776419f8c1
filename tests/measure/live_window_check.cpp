// Reads a screenshot of lmsview_measure's live window (a PNG of its client area) at the places
// live_view.h documents, for tests/measure/window-cases.sh:
//
//   live_window_check text PNG X Y COLOUR STRING
//       succeeds when the 8x8 cells at (X, Y) hold STRING in palette colour COLOUR exactly
//       (every glyph pixel of that colour, every other pixel not);
//   live_window_check number PNG X Y COLOUR PREFIX MAX
//       prints the N in 0..MAX for which "PREFIX N" is written there; fails if none;
//   live_window_check curve PNG COLOUR RATE TAPS TOP_DB TOL_PX < "F DB" lines
//       for each line: the frequency panel's column of F (frequency_x) must hold a pixel of
//       COLOUR within TOL_PX rows of level DB on an axis whose top is TOP_DB; prints each
//       point's row found and expected, fails when one is off;
//   live_window_check overlay PNG RATE TAPS BOTTOM TOP TOL_PX < "F V" lines
//       as curve, for key p's overlay (kOverlayColour) on its linear axis BOTTOM .. TOP;
//   live_window_check colour PNG X Y
//       prints the palette index at (X, Y) (-1: not a palette colour).
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "canvas.h"
#include "live_view.h"

using lmsview::Canvas;
using namespace lmsview::measure;

namespace {

struct Image {
  cairo_surface_t* s = nullptr;
  int w = 0, h = 0;
  explicit Image(const char* path) {
    s = cairo_image_surface_create_from_png(path);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "live_window_check: cannot read %s\n", path);
      std::exit(2);
    }
    w = cairo_image_surface_get_width(s);
    h = cairo_image_surface_get_height(s);
  }
  ~Image() { cairo_surface_destroy(s); }
  // The palette index of the pixel, -1 when none matches (or off the image).
  int index(int x, int y) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return -1;
    const unsigned char* data = cairo_image_surface_get_data(s);
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s));
    const uint32_t p = row[x];
    const lmsview::Rgb c{static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
    const auto& palette = Canvas::palette();
    for (int i = 0; i < 16; ++i)
      if (palette[static_cast<size_t>(i)] == c) return i;
    return -1;
  }
};

bool text_at(const Image& img, int x, int y, int colour, const std::string& s) {
  Canvas glyphs(static_cast<int>(8 * s.size()), 8);
  glyphs.text(0, 0, s, 1);
  for (int dy = 0; dy < 8; ++dy)
    for (int dx = 0; dx < glyphs.width(); ++dx) {
      const bool set = glyphs.pixel(dx, dy) == 1;
      if ((img.index(x + dx, y + dy) == colour) != set) return false;
    }
  return true;
}

// The frequency panel's row of value v on an axis from top (the top edge) down by span.
int row_of(double top, double span, double v) {
  const Rect& r = kFrequency;
  return static_cast<int>(std::lround(r.top + (top - v) / span * (r.bottom - r.top)));
}

// For each "F V" line on stdin: a pixel of `colour` in F's column within `tol` rows of V's.
bool curve(const Image& img, int colour, long long rate, long long taps, double top, double span, int tol) {
  bool ok = true;
  double f = 0.0, v = 0.0;
  int points = 0;
  while (std::cin >> f >> v) {
    ++points;
    const int x = static_cast<int>(std::lround(frequency_x(f, rate, taps)));
    const int want = row_of(top, span, v);
    int best = -1;
    for (int y = kFrequency.top; y <= kFrequency.bottom; ++y)
      if (img.index(x, y) == colour && (best < 0 || std::abs(y - want) < std::abs(best - want))) best = y;
    const bool good = best >= 0 && std::abs(best - want) <= tol;
    std::printf("%s %.1f Hz (x %d): %.4f row %d, curve at row %d\n", good ? "ok  " : "FAIL", f, x, v, want, best);
    ok = ok && good;
  }
  return ok && points > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the head of live_window_check.cpp\n");
    return 2;
  }
  const std::string cmd = argv[1];
  Image img(argv[2]);
  if (cmd == "text" && argc == 7) {
    return text_at(img, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]) ? 0 : 1;
  }
  if (cmd == "number" && argc == 8) {
    for (int n = 0; n <= std::atoi(argv[7]); ++n) {
      if (text_at(img, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                  std::string(argv[6]) + " " + std::to_string(n))) {
        // "K 1" also starts "K 12": the longer one, if it is there, is the number.
        int longest = n;
        for (int m = n * 10; m <= std::atoi(argv[7]) && m <= n * 10 + 9; ++m)
          if (text_at(img, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                      std::string(argv[6]) + " " + std::to_string(m)))
            longest = m;
        std::printf("%d\n", longest);
        return 0;
      }
    }
    return 1;
  }
  if (cmd == "colour" && argc == 5) {
    std::printf("%d\n", img.index(std::atoi(argv[3]), std::atoi(argv[4])));
    return 0;
  }
  if (cmd == "curve" && argc == 8) {
    return curve(img, std::atoi(argv[3]), std::atoll(argv[4]), std::atoll(argv[5]), std::atof(argv[6]),
                 kFrequencySpanDb, std::atoi(argv[7])) ? 0 : 1;
  }
  if (cmd == "overlay" && argc == 8) {
    const double bottom = std::atof(argv[5]), top = std::atof(argv[6]);
    return curve(img, kOverlayColour, std::atoll(argv[3]), std::atoll(argv[4]), top, top - bottom,
                 std::atoi(argv[7])) ? 0 : 1;
  }
  std::fprintf(stderr, "live_window_check: bad command line\n");
  return 2;
}
