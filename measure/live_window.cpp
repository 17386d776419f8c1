// The live window's keys and pictures (live_window.h), and its PNG writer.
#include "live_window.h"

#include <cairo.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "canvas.h"
#include "window.h"

namespace lmsview::measure {

// Sets the title before opening; on failure returns the window floor's reason. The first draw
// shows the default frame, which has no model, so the window is not blank before the first period.
std::string LiveWindow::open() {
  win_title("lmsview_measure");
  if (!win_open(kLiveWidth, kLiveHeight)) return win_error();
  open_ = true;
  draw();
  return "";
}

// Closes only when open() succeeded.
LiveWindow::~LiveWindow() {
  if (open_) win_close();
}

// latest_ is always replaced, so unfreezing can show the newest frame; shown_ follows it only
// while the picture is not frozen.
void LiveWindow::show(LiveFrame frame) {
  latest_ = std::move(frame);
  if (!view_.frozen) {
    shown_ = latest_;
    draw();
  }
}

// A no-op before open(), so frames shown earlier are only stored.
void LiveWindow::draw() {
  if (!open_) return;
  win_begin_picture();
  draw_live(window_target(), shown_, view_);
  win_end_picture();
}

// Drains every key that is waiting, so one call can handle several keys. Keys longer than one
// character are skipped. A stop request is remembered while the remaining keys are still handled.
bool LiveWindow::poll(std::string& said) {
  if (!open_) return false;
  bool stop = false;
  for (std::string key = poll_key(); !key.empty(); key = poll_key()) {
    if (key.size() != 1) continue;
    switch (key[0]) {
      // 27 is Esc and 3 is Ctrl-C as a key.
      case 27: case 'q': case 'Q': case 3:
        stop = true;
        break;
      case ' ':
        view_.frozen = !view_.frozen;
        // Leaving the frozen state jumps straight to the newest frame.
        if (!view_.frozen) shown_ = latest_;
        draw();
        break;
      case 's': case 'S':
        // When several saves arrive in one batch, `said` keeps only the last message.
        said = save_png();
        break;
      case 'a': case 'A':
        view_.whole_model = !view_.whole_model;
        draw();
        break;
      case 'o': case 'O':
        view_.octave_divisor = next_octave_divisor(view_.octave_divisor);
        draw();
        break;
      case 'p': case 'P':
        view_.overlay = next_overlay(view_.overlay);
        draw();
        break;
      default:
        break;
    }
  }
  return stop;
}

// Saves shown_, so a frozen picture is saved exactly as it is seen.
std::string LiveWindow::save_png() {
  // lmsview_measure-YYYYMMDD-HHMMSS.png, with -2, -3 ... when that exists.
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string path = std::string("lmsview_measure-") + stamp + ".png";
  struct stat st{};
  // Probes -2, -3 and so on until stat fails, meaning no such file exists.
  for (int n = 2; ::stat(path.c_str(), &st) == 0; ++n)
    path = std::string("lmsview_measure-") + stamp + "-" + std::to_string(n) + ".png";
  const std::string err = write_live_png(path, shown_, view_);
  return err.empty() ? "saved the window as " + path : err;
}

// Draws into an off-screen canvas of the window's fixed size, then maps each palette index to
// 0x00RRGGBB for cairo's RGB24 format.
std::string write_live_png(const std::string& path, const LiveFrame& f, const ViewState& v) {
  lmsview::Canvas canvas(kLiveWidth, kLiveHeight);
  draw_live(canvas, f, v);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kLiveWidth, kLiveHeight);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return "cannot make the PNG's image: out of memory";
  }
  // Cairo asks for a flush before direct pixel access and for mark_dirty after it.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const auto& palette = lmsview::Canvas::palette();
  for (int y = 0; y < kLiveHeight; ++y) {
    // Rows are addressed by stride, which may exceed four bytes times the width.
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < kLiveWidth; ++x) {
      const lmsview::Rgb c = palette[canvas.pixel(x, y)];
      row[x] = (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
    }
  }
  cairo_surface_mark_dirty(surface);
  // Written beside the target and renamed: a PNG is whole or not there.
  const std::string partial = path + ".partial";
  const cairo_status_t status = cairo_surface_write_to_png(surface, partial.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    // Removes the partial file so a failed write leaves nothing behind.
    std::remove(partial.c_str());
    return "cannot write " + path + ": " + cairo_status_to_string(status);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    return "cannot write " + path;
  }
  return "";
}

}  // namespace lmsview::measure

namespace lmsview::measure {

LiveFrame make_live_frame(const PeriodicIdentification& id, const Summary& s, const PeriodNoise* noise) {
  LiveFrame f;
  f.rate = s.rate;
  f.taps = s.taps;
  f.seconds = s.seconds;
  f.has_model = s.has_model;
  f.found = s.found;
  f.model = id.model();
  f.reading = s.reading;
  f.loop_turns = s.loop_turns;
  f.periods_averaged = s.periods_averaged;
  // A frame counts as settled only when it has a model.
  f.settled = s.has_model && settled(s);
  f.why_not = unsettled_line(s);
  f.level = s.level;
  // With no noise or no pairs yet, uncertainty stays empty; otherwise there is one U_k per bin,
  // with K taken as the periods averaged.
  if (noise && noise->pairs() > 0) {
    f.uncertainty.resize(static_cast<size_t>(noise->bins()));
    for (int64_t k = 0; k < noise->bins(); ++k)
      f.uncertainty[static_cast<size_t>(k)] = noise->uncertainty(k, s.periods_averaged);
  }
  f.path_changes = s.path_changes;
  f.clock_known = s.clock_known;
  f.clock_ppm = s.clock_ppm;
  return f;
}

}  // namespace lmsview::measure
