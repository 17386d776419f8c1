// lmsview_render OUT.TXT IMAGE.ppm [Y_SCALE [MESSAGE]]: draws the display pass of a result file
// onto a bare canvas, with MESSAGE on the line the program uses for an error, and writes it as
// a PPM picture, for comparison with a screenshot of the window.
// lmsview_render --no-audio IMAGE.ppm MESSAGE: the window of a program whose audio could not
// start, MESSAGE's lines separated by newlines.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "canvas.h"
#include "display_pass.h"

namespace {

int write_ppm(const lmsview::Canvas& canvas, const char* path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << canvas.width() << ' ' << canvas.height() << "\n255\n";
  const auto& palette = lmsview::Canvas::palette();
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      const lmsview::Rgb c = palette[canvas.pixel(x, y)];
      out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
    }
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--no-audio") {
    lmsview::Canvas canvas(501, 401);
    lmsview::draw_without_audio(canvas, argv[3]);
    return write_ppm(canvas, argv[2]);
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: lmsview_render OUT.TXT IMAGE.ppm [Y_SCALE [MESSAGE]]\n"
                 "       lmsview_render --no-audio IMAGE.ppm MESSAGE\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<float> w;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long index = 0;
    std::string value;
    fields >> index >> value;
    w.push_back(std::strtof(value.c_str(), nullptr));
  }
  if (w.size() != 4000) {
    std::fprintf(stderr, "lmsview_render: %s has %zu lines\n", argv[1], w.size());
    return 1;
  }
  const float y_scale = argc > 3 ? std::strtof(argv[3], nullptr) : 1.0f;
  lmsview::Canvas canvas(501, 401);
  const std::string message = argc > 4 ? argv[4] : "";
  lmsview::draw_pass(canvas, w.data(), static_cast<int64_t>(w.size()), y_scale, message);
  return write_ppm(canvas, argv[2]);
}
