#include "png_plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>


namespace lmsview::report {

namespace {

struct Colour {
  double r, g, b;
};
constexpr Colour kInk{0.1, 0.1, 0.1};
constexpr Colour kGrid{0.85, 0.85, 0.85};
constexpr Colour kTrace{0.10, 0.35, 0.70};
constexpr Colour kFaint{0.55, 0.55, 0.55};
constexpr Colour kMark{0.80, 0.15, 0.10};
constexpr Colour kNoise{0.20, 0.60, 0.20};
constexpr Colour kStart{0.60, 0.20, 0.60};
constexpr double kFontSize = 13.0;

void set(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// A value range on one axis, linear or logarithmic.
struct Axis {
  double lo, hi;
  bool log = false;
  double position(double v) const {
    if (log) return (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo));
    return (v - lo) / (hi - lo);
  }
};

// Tick values of a linear axis: steps of 1, 2 or 5 times a power of ten, at most about 8.
std::vector<double> linear_ticks(const Axis& a) {
  const double raw = (a.hi - a.lo) / 8.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * power;
    if (step >= raw) break;
  }
  std::vector<double> ticks;
  for (double v = std::ceil(a.lo / step) * step; v <= a.hi + step * 1e-9; v += step) {
    ticks.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
  }
  return ticks;
}

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string hertz_text(double v) {
  if (v >= 1000.0) return number_text(v / 1000.0) + "k";
  return number_text(v);
}

// A plot area on the picture with its two axes.
class Panel {
 public:
  Panel(cairo_t* cr, double x, double y, double w, double h, Axis xa, Axis ya)
      : cr_(cr), x_(x), y_(y), w_(w), h_(h), xa_(xa), ya_(ya) {}

  double px(double v) const { return x_ + xa_.position(v) * w_; }
  double py(double v) const { return y_ + h_ - ya_.position(v) * h_; }
  double clamp_y(double v) const { return std::clamp(v, ya_.lo, ya_.hi); }

  void frame(const std::string& title, const std::string& x_label, const std::string& y_label,
             const std::vector<double>& x_ticks, const std::vector<double>& x_minor,
             bool hertz_labels) {
    cairo_set_line_width(cr_, 1.0);
    set(cr_, kGrid);
    for (const double v : x_minor) line(px(v), y_, px(v), y_ + h_);
    for (const double v : x_ticks) line(px(v), y_, px(v), y_ + h_);
    const auto y_ticks = linear_ticks(ya_);
    for (const double v : y_ticks) line(x_, py(v), x_ + w_, py(v));
    set(cr_, kInk);
    cairo_rectangle(cr_, x_ + 0.5, y_ + 0.5, w_, h_);
    cairo_stroke(cr_);
    for (const double v : x_ticks) {
      text_centred(hertz_labels ? hertz_text(v) : number_text(v), px(v), y_ + h_ + 16);
    }
    for (const double v : y_ticks) text_right(number_text(v), x_ - 6, py(v) + 4);
    cairo_set_font_size(cr_, kFontSize + 2);
    text_at(title, x_, y_ - 10);
    cairo_set_font_size(cr_, kFontSize);
    text_centred(x_label, x_ + w_ / 2, y_ + h_ + 34);
    cairo_save(cr_);
    cairo_translate(cr_, x_ - 52, y_ + h_ / 2);
    cairo_rotate(cr_, -M_PI / 2);
    text_centred(y_label, 0, 0);
    cairo_restore(cr_);
  }

  // Draws inside the plot area only.
  void clip() {
    cairo_save(cr_);
    cairo_rectangle(cr_, x_, y_, w_, h_);
    cairo_clip(cr_);
  }
  void unclip() { cairo_restore(cr_); }

  void polyline(const std::vector<std::pair<double, double>>& points, Colour c, double width) {
    if (points.empty()) return;
    set(cr_, c);
    cairo_set_line_width(cr_, width);
    cairo_move_to(cr_, px(points[0].first), py(clamp_y(points[0].second)));
    for (const auto& [xv, yv] : points) cairo_line_to(cr_, px(xv), py(clamp_y(yv)));
    cairo_stroke(cr_);
  }

  void legend(int row, const std::string& text, Colour c) {
    const double lx = x_ + w_ - 250;
    const double ly = y_ + 18 + row * 17;
    set(cr_, c);
    cairo_set_line_width(cr_, 2.0);
    line(lx, ly - 4, lx + 22, ly - 4);
    set(cr_, kInk);
    text_at(text, lx + 28, ly);
  }

  // A label under the plot at x, where tick labels go.
  void label_under(const std::string& s, double x) { text_centred(s, px(x), y_ + h_ + 16); }

  void text_at(const std::string& s, double x, double y) {
    cairo_move_to(cr_, x, y);
    cairo_show_text(cr_, s.c_str());
  }

 private:
  void line(double x1, double y1, double x2, double y2) {
    cairo_move_to(cr_, std::round(x1) + 0.5, std::round(y1) + 0.5);
    cairo_line_to(cr_, std::round(x2) + 0.5, std::round(y2) + 0.5);
    cairo_stroke(cr_);
  }
  void text_centred(const std::string& s, double x, double y) {
    cairo_text_extents_t e;
    cairo_text_extents(cr_, s.c_str(), &e);
    text_at(s, x - e.width / 2 - e.x_bearing, y);
  }
  void text_right(const std::string& s, double x, double y) {
    cairo_text_extents_t e;
    cairo_text_extents(cr_, s.c_str(), &e);
    text_at(s, x - e.width - e.x_bearing, y);
  }

  cairo_t* cr_;
  double x_, y_, w_, h_;
  Axis xa_, ya_;
};

// cairo takes UTF-8 only and stops drawing at an invalid string: a file name may be any bytes.
std::string printable(const std::string& s) {
  std::string out;
  for (const char c : s) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

cairo_status_t write_to_file(void* closure, const unsigned char* data, unsigned int length) {
  auto* file = static_cast<std::FILE*>(closure);
  return std::fwrite(data, 1, length, file) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

constexpr double kLeft = 90, kRight = 30, kHeader = 40;
constexpr int kPlotAreaWidth = kPlotWidth - static_cast<int>(kLeft + kRight);

// (time in ms, value) points to draw a long response with: the taps as they are while they are
// fewer than about four per pixel column, else each column's lowest and highest value (a
// 10 s response at 192 kHz has 2400 taps per column).
template <typename Value>
std::vector<std::pair<double, double>> trace(size_t count, double rate_hz, Value&& value) {
  std::vector<std::pair<double, double>> points;
  const size_t per_column = count / (4 * kPlotAreaWidth);
  if (per_column < 2) {
    for (size_t i = 0; i < count; ++i) points.emplace_back(taps_to_ms(static_cast<double>(i), rate_hz), value(i));
    return points;
  }
  for (size_t from = 0; from < count; from += per_column) {
    const size_t to = std::min(count, from + per_column);
    size_t lo = from, hi = from;
    for (size_t i = from; i < to; ++i) {
      if (value(i) < value(lo)) lo = i;
      if (value(i) > value(hi)) hi = i;
    }
    for (const size_t i : {std::min(lo, hi), std::max(lo, hi)}) {
      points.emplace_back(taps_to_ms(static_cast<double>(i), rate_hz), value(i));
    }
  }
  return points;
}

}  // namespace

TimeSpan impulse_view(const Analysis& a, size_t taps, bool whole) {
  const double all_ms = taps_to_ms(static_cast<double>(taps), a.rate_hz);
  if (whole || a.peak.value == 0.0f) return {0.0, all_ms};
  const double from = std::max(0.0, taps_to_ms(static_cast<double>(a.start), a.rate_hz) - kImpulseLeadMs);
  const double end = taps_to_ms(static_cast<double>(std::max(a.decay.end, a.start + 1)), a.rate_hz);
  const double to = std::min(all_ms, end + kImpulseTailShare * (end - from));
  return {from, std::max(to, from + taps_to_ms(1.0, a.rate_hz))};
}

namespace {

double duration_ms(std::span<const float> w, const Analysis& a) {
  return taps_to_ms(static_cast<double>(w.size()), a.rate_hz);
}

// A vertical line across a panel at time `ms`, for the start every sum begins from.
void mark_time(cairo_t* cr, const Panel& p, double ms, double lo, double hi) {
  set(cr, kStart);
  cairo_set_line_width(cr, 1.0);
  const double dash = 3.0;
  cairo_set_dash(cr, &dash, 1, 0.0);
  cairo_move_to(cr, p.px(ms), p.py(lo));
  cairo_line_to(cr, p.px(ms), p.py(hi));
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0.0);
}

double panel_top(int i) { return kHeader + 30 + i * (kPanelHeight + kPanelGap); }
Panel make_panel(cairo_t* cr, int i, Axis xa, Axis ya) {
  return Panel(cr, kLeft, panel_top(i), kPlotWidth - kLeft - kRight, kPanelHeight, xa, ya);
}

void draw_impulse_response(cairo_t* cr, std::span<const float> w, const Analysis& a, bool whole) {
  const double top = a.peak.value == 0.0f ? 1.0 : std::fabs(a.peak.value) * 1.15;
  const TimeSpan view = impulse_view(a, w.size(), whole);
  Panel p = make_panel(cr, 0, {view.from_ms, view.to_ms}, {-top, top});
  p.frame(whole ? "Impulse response" : "Impulse response, from the start to where the decay meets the noise",
          "time (ms)", "amplitude", linear_ticks({view.from_ms, view.to_ms}), {}, false);
  p.clip();
  // The taps in view (and one either side, so that the trace reaches the frame).
  const auto first = static_cast<size_t>(std::max(0.0, std::floor(view.from_ms * a.rate_hz / 1000.0) - 1.0));
  const size_t last = std::min(w.size(), static_cast<size_t>(std::ceil(view.to_ms * a.rate_hz / 1000.0)) + 2);
  std::vector<std::pair<double, double>> points =
      trace(last - first, a.rate_hz, [&](size_t i) { return static_cast<double>(w[first + i]); });
  for (auto& pt : points) pt.first += taps_to_ms(static_cast<double>(first), a.rate_hz);
  p.polyline(points, kTrace, 1.0);
  if (a.peak.value != 0.0f) {
    mark_time(cr, p, taps_to_ms(static_cast<double>(a.start), a.rate_hz), -top, top);
    set(cr, kMark);
    cairo_arc(cr, p.px(taps_to_ms(a.sub.position, a.rate_hz)), p.py(a.sub.value), 4.0, 0, 2 * M_PI);
    cairo_stroke(cr);
  }
  p.unclip();
  if (a.peak.value != 0.0f) {
    char label[64];
    std::snprintf(label, sizeof label, "peak %.3f ms", taps_to_ms(a.sub.position, a.rate_hz));
    p.legend(0, label, kMark);
    std::snprintf(label, sizeof label, "start %.3f ms (-20 dB)", taps_to_ms(static_cast<double>(a.start), a.rate_hz));
    p.legend(1, label, kStart);
  }
}

void draw_energy_time(cairo_t* cr, std::span<const float> w, const Analysis& a) {
  const Decay& d = a.decay;
  const double rate = a.rate_hz;
  const double span = duration_ms(w, a);
  const double peak_energy = static_cast<double>(a.peak.value) * a.peak.value;
  double bottom = -80.0;
  if (std::isfinite(d.noise_level_db)) bottom = std::min(bottom, std::floor(d.noise_level_db / 10.0) * 10.0 - 10.0);
  bottom = std::max(bottom, -140.0);
  Panel p = make_panel(cr, 1, {0, span}, {bottom, 5.0});
  p.frame("Energy-time curve and backward-integrated decay", "time (ms)", "level (dB re peak)",
          linear_ticks({0, span}), {}, false);
  // The legend lists only what is drawn.
  struct Entry {
    std::string text;
    Colour colour;
  };
  std::vector<Entry> legend;
  p.clip();
  if (peak_energy > 0.0) {
    p.polyline(trace(w.size(), rate,
                     [&](size_t i) {
                       const double level = 10.0 * std::log10(static_cast<double>(w[i]) * w[i] / peak_energy);
                       return std::isfinite(level) ? level : bottom;
                     }),
               kFaint, 0.6);
    legend.push_back({"energy-time curve", kFaint});
    if (std::isfinite(d.noise_level_db)) {
      p.polyline({{0, d.noise_level_db}, {span, d.noise_level_db}}, kNoise, 1.0);
      legend.push_back({"noise level (where the decay meets it)", kNoise});
    }
    std::vector<std::pair<double, double>> edc;
    for (size_t k = 0; k < d.edc_db.size(); ++k) {
      if (!std::isfinite(d.edc_db[k])) break;
      edc.emplace_back(taps_to_ms(static_cast<double>(d.start + static_cast<int64_t>(k)), rate), d.edc_db[k]);
    }
    p.polyline(edc, kTrace, 2.0);
    legend.push_back({"Schroeder decay", kTrace});
    const std::optional<DecayFit>& fit = d.t30 ? d.t30 : d.t20;
    if (fit) {
      // The fitted line over the range it was fitted to, with a tick at each end.
      const FitWindow& window = d.t30 ? kT30Window : kT20Window;
      const double t0 = static_cast<double>(d.start) / rate;
      const auto level_at = [&](double t) { return fit->intercept_db + fit->slope_db_per_s * (t - t0); };
      const double from = static_cast<double>(fit->from) / rate, to = static_cast<double>(fit->to) / rate;
      p.polyline({{from * 1000.0, level_at(from)}, {to * 1000.0, level_at(to)}}, kMark, 2.0);
      for (const double t : {from, to}) {
        p.polyline({{t * 1000.0, level_at(t) - 4.0}, {t * 1000.0, level_at(t) + 4.0}}, kMark, 1.5);
      }
      char label[96];
      std::snprintf(label, sizeof label, "%s fit %.0f to %.0f dB: %.3f s", window.name, window.top_db,
                    window.bottom_db, fit->rt_s);
      legend.push_back({label, kMark});
    }
    mark_time(cr, p, taps_to_ms(static_cast<double>(a.start), rate), bottom, 5.0);
    legend.push_back({"start (every sum begins here)", kStart});
  }
  p.unclip();
  for (size_t i = 0; i < legend.size(); ++i) p.legend(static_cast<int>(i), legend[i].text, legend[i].colour);
  if (peak_energy > 0.0 && !d.t30 && !d.t20) p.text_at("not enough decay range for T20", kLeft + 8, panel_top(1) + 18);
}

// Reverberation time per band: EDT, T20 and T30 side by side over each band's mid frequency,
// a dash where the decay range does not allow the figure; the broadband T30 (or T20) as a
// dashed line.
void draw_band_reverberation(cairo_t* cr, const RoomParameters& room) {
  if (room.bands.empty()) return;
  const double half_band = std::pow(octave_ratio(), 1.0 / (2.0 * room.resolution->bands_per_octave));
  const double lo = room.bands.front().mid_hz / half_band;
  const double hi = room.bands.back().mid_hz * half_band;
  double top = 0.0;
  for (const BandParameters& b : room.bands) {
    for (const auto* fit : {&b.decay.edt, &b.decay.t20, &b.decay.t30}) {
      if (*fit) top = std::max(top, (*fit)->rt_s);
    }
  }
  const std::optional<DecayFit>& broad = room.broadband.decay.t30 ? room.broadband.decay.t30 : room.broadband.decay.t20;
  if (broad) top = std::max(top, broad->rt_s);
  top = top > 0.0 ? std::ceil(top * 1.25 * 10.0) / 10.0 : 1.0;
  Panel p = make_panel(cr, 2, {lo, hi, true}, {0.0, top});
  p.frame(room.resolution->chart_title,
          "band (Hz)", "time (s)", {}, {}, true);
  const Colour colours[] = {kMark, kNoise, kTrace};
  const char* names[] = {"EDT", "T20", "T30"};
  p.clip();
  for (const BandParameters& band : room.bands) {
    const Decay& d = band.decay;
    const std::optional<DecayFit>* fits[] = {&d.edt, &d.t20, &d.t30};
    for (int k = 0; k < 3; ++k) {
      // Three bars side by side, a quarter of the band's width each, centred on the band.
      const double left = band.mid_hz * std::pow(half_band, (k - 1.5) / 2.0);
      const double right = band.mid_hz * std::pow(half_band, (k - 0.5) / 2.0);
      set(cr, colours[k]);
      if (*fits[k]) {
        const double y = p.py((*fits[k])->rt_s);
        cairo_rectangle(cr, p.px(left), y, p.px(right) - p.px(left), p.py(0.0) - y);
        cairo_fill(cr);
      } else {
        cairo_set_line_width(cr, 2.0);
        cairo_move_to(cr, p.px(left) + 1, p.py(0.0) - 6);
        cairo_line_to(cr, p.px(right) - 1, p.py(0.0) - 6);
        cairo_stroke(cr);
      }
    }
  }
  if (broad) {
    const double dash = 6.0;
    cairo_set_dash(cr, &dash, 1, 0.0);
    p.polyline({{lo, broad->rt_s}, {hi, broad->rt_s}}, kInk, 1.0);
    cairo_set_dash(cr, nullptr, 0, 0.0);
  }
  p.unclip();
  // Third octaves are labelled at the octave centres only (every third band from 63 Hz).
  for (size_t b = 0; b < room.bands.size(); b += static_cast<size_t>(room.resolution->label_every)) {
    const double hz = room.bands[b].nominal_hz;
    p.label_under(hertz_text(hz), room.bands[b].mid_hz);
  }
  for (int k = 0; k < 3; ++k) p.legend(k, names[k], colours[k]);
  if (broad) {
    char label[64];
    std::snprintf(label, sizeof label, "broadband %s %.3f s", room.broadband.decay.t30 ? "T30" : "T20", broad->rt_s);
    p.legend(3, label, kInk);
  }
  p.text_at("a dash instead of a bar: not enough decay range", kLeft + 8, panel_top(2) + 18);
}

// The logarithmic frequency axis's grid: 1, 2 and 5 times a power of ten labelled, the other
// whole multiples as minor lines, and the last frequency labelled.
struct FrequencyTicks {
  std::vector<double> labelled, minor;
};
FrequencyTicks frequency_ticks(double first_hz, double last_hz) {
  FrequencyTicks t;
  for (double decade = 1.0; decade <= last_hz; decade *= 10.0) {
    for (int m = 1; m <= 9; ++m) {
      const double v = m * decade;
      if (v < first_hz || v > last_hz) continue;
      (m == 1 || m == 2 || m == 5 ? t.labelled : t.minor).push_back(v);
    }
  }
  t.labelled.push_back(last_hz);
  return t;
}

void draw_magnitude(cairo_t* cr, const spectrum::SmoothedResponse& s, double rate_hz) {
  const double first_hz = spectrum::kSmoothingLowestHz;
  const double last_hz = rate_hz / 2.0;
  double top = -1e300;
  for (const double level : s.magnitude_db) {
    if (std::isfinite(level)) top = std::max(top, level);
  }
  if (top == -1e300) top = 0.0;
  top = std::ceil((top + 3.0) / 10.0) * 10.0;
  Panel p = make_panel(cr, 3, {first_hz, last_hz, true}, {top - 70.0, top});
  const FrequencyTicks ticks = frequency_ticks(first_hz, last_hz);
  p.frame("Magnitude response, 1/" + std::to_string(s.octave_divisor) + " octave smoothed", "frequency (Hz)",
          "magnitude (dB)", ticks.labelled, ticks.minor, true);
  std::vector<std::pair<double, double>> points;
  for (size_t k = 0; k < s.magnitude_db.size(); ++k) {
    const double level = s.magnitude_db[k];
    points.emplace_back(s.frequency_hz[k], std::isfinite(level) ? level : top - 70.0);
  }
  p.clip();
  p.polyline(points, kTrace, 1.5);
  p.unclip();
}

// The distortion panel's colours: THD in ink, the harmonics in four that stay apart.
constexpr Colour kHarmonicColours[kHighestHarmonic + 1] = {
    kInk, kInk, kTrace, kMark, kNoise, {0.90, 0.55, 0.05}};
constexpr int kDistortionPanel = 4;

// Harmonic distortion against the fundamental's frequency: THD (thick) and harmonics 2 to 5
// (solid, a dot at each band), each harmonic's noise floor dashed in its colour. An empty cell
// is no figure - past the sweep, or under the noise - so a line is never drawn across one: each
// run of figures is a line of its own, a lone figure a dot.
void draw_distortion(cairo_t* cr, const DistortionTable& t) {
  const double first_hz = spectrum::kSmoothingLowestHz;
  const double last_hz = t.rate_hz / 2.0;
  const DbRange range = distortion_range(t);
  Panel p = make_panel(cr, kDistortionPanel, {first_hz, last_hz, true}, {range.bottom, range.top});
  const FrequencyTicks ticks = frequency_ticks(first_hz, last_hz);
  p.frame("Harmonic distortion", "fundamental frequency (Hz)", "dB re fundamental", ticks.labelled, ticks.minor,
          true);

  const auto curve = [&](const std::vector<double>& db, Colour c, double width, bool dashed) {
    const double dash = 4.0;
    cairo_set_dash(cr, dashed ? &dash : nullptr, dashed ? 1 : 0, 0.0);
    std::vector<std::pair<double, double>> run;
    for (size_t i = 0; i <= db.size(); ++i) {
      if (i < db.size() && std::isfinite(db[i])) {
        run.emplace_back(t.frequency_hz[i], db[i]);
        continue;
      }
      p.polyline(run, c, width);
      if (!dashed) {
        for (const auto& [f, v] : run) {
          cairo_arc(cr, p.px(f), p.py(p.clamp_y(v)), width + 1.0, 0, 2 * M_PI);
          cairo_fill(cr);
        }
      }
      run.clear();
    }
    cairo_set_dash(cr, nullptr, 0, 0.0);
  };
  bool any = false;
  p.clip();
  for (int k = kLowestHarmonic; k <= kHighestHarmonic; ++k) curve(t.noise_db[k], kHarmonicColours[k], 1.0, true);
  for (int k = kHighestHarmonic; k >= kLowestHarmonic; --k) {
    curve(t.harmonic_db[k], kHarmonicColours[k], 1.5, false);
    any = any || std::any_of(t.harmonic_db[k].begin(), t.harmonic_db[k].end(), [](double v) { return std::isfinite(v); });
  }
  curve(t.thd_db, kInk, 2.5, false);
  p.unclip();

  // The key: one row over the plot area's right end, where no curve runs.
  struct Key {
    std::string name;
    Colour colour;
    bool dashed;
  };
  std::vector<Key> keys{{"THD", kInk, false}};
  for (int k = kLowestHarmonic; k <= kHighestHarmonic; ++k) {
    std::string name = "H";  // appended: g++ 12's hardened -O2 sees a false -Wrestrict in "H" + std::string
    name += std::to_string(k);
    keys.push_back({name, kHarmonicColours[k], false});
  }
  keys.push_back({"noise floor", kFaint, true});
  const PlotArea area = distortion_area();
  double x = area.left + area.width;
  const double y = area.top - 10;
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, key->name.c_str(), &e);
    x -= e.x_advance;
    set(cr, kInk);
    p.text_at(key->name, x, y);
    x -= 26;
    set(cr, key->colour);
    const double dash = 4.0;
    cairo_set_dash(cr, key->dashed ? &dash : nullptr, key->dashed ? 1 : 0, 0.0);
    cairo_set_line_width(cr, key->name == "THD" ? 2.5 : 1.5);
    cairo_move_to(cr, x, y - 4.5);
    cairo_line_to(cr, x + 20, y - 4.5);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0.0);
    x -= 16;
  }
  if (!any) {
    set(cr, kInk);
    p.text_at("no harmonic over the noise", area.left + 8, area.top + 18);
  }
}

}  // namespace

PlotArea distortion_area() {
  return {kLeft, panel_top(kDistortionPanel), kPlotWidth - kLeft - kRight, static_cast<double>(kPanelHeight)};
}

DbRange distortion_range(const DistortionTable& t) {
  double highest = -std::numeric_limits<double>::infinity();
  const auto take = [&](const std::vector<double>& db) {
    for (const double v : db) {
      if (std::isfinite(v)) highest = std::max(highest, v);
    }
  };
  take(t.thd_db);
  for (int k = kLowestHarmonic; k <= kHighestHarmonic; ++k) {
    take(t.harmonic_db[k]);
    take(t.noise_db[k]);
  }
  const double top = std::isfinite(highest) ? std::ceil((highest + 3.0) / 10.0) * 10.0 : -20.0;
  return {top - kDistortionSpanDb, top};
}

static std::string draw_and_write(const std::string& path, const std::string& title,
                           std::span<const float> w, const Analysis& a, const RoomParameters& room,
                           const spectrum::SmoothedResponse& s, bool whole_impulse,
                           const DistortionTable* distortion) {
  const bool harmonics = distortion != nullptr && !distortion->empty();
  const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidth, harmonics ? kPlotHeightWithDistortion : kPlotHeight),
      cairo_surface_destroy);
  const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()), cairo_destroy);
  cairo_t* cr = context.get();
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize + 4);
  set(cr, kInk);
  cairo_move_to(cr, kLeft, kHeader);
  cairo_show_text(cr, printable(title).c_str());
  cairo_set_font_size(cr, kFontSize);

  draw_impulse_response(cr, w, a, whole_impulse);
  draw_energy_time(cr, w, a);
  draw_band_reverberation(cr, room);
  draw_magnitude(cr, s, a.rate_hz);
  if (harmonics) draw_distortion(cr, *distortion);

  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    return "cannot draw " + path + ": " + cairo_status_to_string(cairo_status(cr));
  }
  // The file is opened here rather than by cairo, so that a failure names its reason and a
  // file that could not be opened (an existing one included) is never removed.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "cannot write " + path + ": " + std::strerror(errno);
  errno = 0;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), write_to_file, file);
  int err = status != CAIRO_STATUS_SUCCESS ? (errno != 0 ? errno : EIO) : 0;
  if (std::fclose(file) != 0 && err == 0) err = errno;  // a full disk often shows only here
  if (err != 0) {
    std::remove(path.c_str());  // ours, and only partly written
    return "cannot write " + path + ": " + std::strerror(err);
  }
  return {};
}

std::string write_png(const std::string& path, const std::string& title,
                      std::span<const float> w, const Analysis& a, const RoomParameters& room,
                      const spectrum::SmoothedResponse& s, bool whole_impulse,
                      const DistortionTable* distortion) {
  const std::string result = draw_and_write(path, title, w, a, room, s, whole_impulse, distortion);
  // cairo's font cache holds fontconfig patterns that are never freed otherwise (a leak
  // checker reports them). With every cairo object gone, both libraries can drop their
  // caches; they set themselves up again on the next picture.
  cairo_debug_reset_static_data();
  FcFini();
  return result;
}

}  // namespace lmsview::report
