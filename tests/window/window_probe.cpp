// A small program for the window tests: opens the 501x401 window, draws a known picture, then
// reports every key and every change of the mouse state on stdout until ESC arrives.
//
//   window_probe EXPECTED_PREFIX
//
// After each picture it writes what it drew, rendered on a bare canvas, as
// EXPECTED_PREFIX-N.ppm and prints "drawn N"; a screenshot of the window must equal it. Key 'd'
// draws picture 2 over picture 1. If the window cannot be opened it prints the reason on stderr
// and ends with status 1, as the measurement programs do.
#include <algorithm>
#include <cstdio>
#include <string>

#include "canvas.h"
#include "window.h"

namespace {

// Shaped like the programs' captions: a blank, then a tag in square brackets.
constexpr char kCaption[] = " [lmsview probe]";

void picture_1(lmsview::DrawTarget& t) {
  t.line(0, 400, 500, -1, 1, 2, 0xFFFF);       // blue background, the whole canvas
  t.line(10, 10, 490, 390, 15, 1, 0xFFFF);     // white frame
  t.line(20, 20, 480, 380, 12, 0, 0xFFFF);     // light red diagonal
  t.line(250, -1000, 250, 2000, 10, 0, 0xFFFF);  // green vertical, far past both edges
  t.line(30, 200, 470, 200, 14, 0, 0xF0F0);    // dashed yellow baseline
  t.line(100, 300, 160, 340, 4, 2, 0xFFFF);    // red filled box
  t.text(4, 5, "peak pos : 1234", 14);
  t.text(4, 377, "\x01\x02\xdb\xb0\xb1\xb2\xc9\xcd\xbb Hello", 11);
  t.text(-3, 389, "clipped left", 13);
  t.text(470, 100, "right edge", 13);
}

void picture_2(lmsview::DrawTarget& t) {
  t.line(200, 150, 300, 250, 0, 2, 0xFFFF);
  t.text(210, 196, "REDRAWN", 10);
  t.line(0, 0, 500, 400, 6, 1, 0xCCCC);
}

bool write_ppm(const lmsview::Canvas& c, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", c.width(), c.height());
  const auto& pal = lmsview::Canvas::palette();
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x) {
      const lmsview::Rgb& p = pal[c.pixel(x, y)];
      const unsigned char rgb[3] = {p.r, p.g, p.b};
      std::fwrite(rgb, 1, 3, f);
    }
  return std::fclose(f) == 0;
}

// Draws a picture on the window and on the reference canvas alike.
void show(int n, void (*picture)(lmsview::DrawTarget&), lmsview::Canvas& reference,
          const std::string& prefix) {
  picture(window_target());
  picture(reference);
  if (!write_ppm(reference, prefix + "-" + std::to_string(n) + ".ppm"))
    std::fprintf(stderr, "window_probe: cannot write the expected picture\n");
  std::printf("drawn %d\n", n);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string prefix = argc > 1 ? argv[1] : "window_probe";

  win_title(kCaption);
  if (!win_open(501, 401)) {
    std::fprintf(stderr, "%s\n", win_error().c_str());
    return 1;
  }
  int64_t w = 0, h = 0;
  win_size(w, h);
  std::printf("size %lld %lld\n", static_cast<long long>(w), static_cast<long long>(h));

  lmsview::Canvas reference(501, 401);
  show(1, picture_1, reference, prefix);

  int64_t last[5] = {-2, -2, -2, -2, -2};
  for (;;) {
    int64_t m[5];
    poll_mouse(m[0], m[1], m[2], m[3], m[4]);
    if (std::equal(m, m + 5, last) == false) {
      std::printf("mouse %lld %lld %lld %lld %lld\n", static_cast<long long>(m[0]),
                  static_cast<long long>(m[1]), static_cast<long long>(m[2]),
                  static_cast<long long>(m[3]), static_cast<long long>(m[4]));
      std::copy(m, m + 5, last);
    }
    const std::string key = poll_key();
    if (!key.empty()) {
      std::printf("key");
      for (unsigned char b : key) std::printf(" %u", b);
      std::printf("\n");
      if (key == "\x1b") return 0;
      if (key == "d") show(2, picture_2, reference, prefix);
      // "b" starts picture 2 inside a picture bracket and leaves it open until "e": meanwhile
      // the screen must keep showing the last finished picture.
      if (key == "b") {
        win_begin_picture();
        show(2, picture_2, reference, prefix);
        std::printf("held\n");
      }
      if (key == "e") {
        win_end_picture();
        std::printf("released\n");
      }
    }
    sleep_or_key(200);
  }
}
