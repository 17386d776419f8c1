// The live window's picture (live_view.h): the impulse response, the smoothed frequency
// response with the noise left in the average, the level and the state.
#include "live_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frequency_table.h"
#include "smoothed_response.h"

namespace lmsview::measure {

namespace {

// Line patterns, passed as the last argument of DrawTarget::line.
constexpr uint16_t kSolid = 0xFFFF;
constexpr uint16_t kDotted = 0xAAAA;
constexpr uint16_t kDashed = 0xF0F0;

void text(DrawTarget& t, int x, int y, const std::string& s, int colour = kTextColour) {
  t.text(x, y, s, colour);
}

std::string format(const char* f, double a) {
  char b[64];
  std::snprintf(b, sizeof b, f, a);
  return b;
}

// The row of level `db` on a panel whose top row is `top_db`.
int level_y(const Rect& r, double top_db, double span_db, double db) {
  // Linear in dB from top_db at r.top to top_db - span_db at r.bottom: with top 0, span 60 and
  // rows 100..400, -30 dB lands on row 250.
  double y = r.top + (top_db - db) / span_db * (r.bottom - r.top);
  // The negated test also catches NaN, which goes to the bottom; levels above the top clamp to the
  // top, and -inf dB gives +inf, which the next line clamps to the bottom.
  if (!(y >= r.top)) y = std::isnan(db) ? r.bottom : r.top;
  if (y > r.bottom) y = r.bottom;
  return static_cast<int>(std::lround(y));
}

void level_grid(DrawTarget& t, const Rect& r, double top_db, double span_db) {
  // A grid line every 10 dB; the 1e-9 slack keeps the line at exactly top_db - span_db despite
  // rounding in the repeated subtraction.
  for (double db = top_db; db >= top_db - span_db - 1e-9; db -= 10.0) {
    const int y = level_y(r, top_db, span_db, db);
    t.line(r.left, y, r.right, y, kGridColour, 0, kDotted);
    text(t, r.left - 56, y - 4, format("%5.0f dB", db));
  }
  t.line(r.left, r.top, r.right, r.bottom, kGridColour, 1, kSolid);
}

// Up to `width` characters a line; the rest on the next line (at most `lines`).
void wrapped(DrawTarget& t, int x, int y, const std::string& s, size_t width, int lines, int colour) {
  // Breaks at the last space at or before begin + width when the text goes on and that space lies
  // after begin, otherwise cuts at width; leading spaces of the next line are skipped.
  size_t begin = 0;
  for (int n = 0; n < lines && begin < s.size(); ++n, y += 10) {
    size_t end = std::min(s.size(), begin + width);
    if (end < s.size()) {
      const size_t space = s.rfind(' ', end);
      if (space != std::string::npos && space > begin) end = space;
    }
    text(t, x, y, s.substr(begin, end - begin), colour);
    begin = end;
    while (begin < s.size() && s[begin] == ' ') ++begin;
  }
}

void draw_impulse(DrawTarget& t, const LiveFrame& f, const ViewState& v) {
  const Rect& r = kImpulse;
  // A zero peak gives -inf dB, and the axis then falls back to a 0 dB peak, whose top is 10 dB.
  const double peak_db = 20.0 * std::log10(std::abs(f.reading.peak));
  const double top = axis_top_db(std::isfinite(peak_db) ? peak_db : 0.0);
  level_grid(t, r, top, kImpulseSpanDb);
  // The peak's tap in the model (a loop longer than the model is held wrapped round).
  const int64_t peak_tap = f.reading.latency - f.loop_turns * f.taps;
  const TapRange range = impulse_range(f.model, peak_tap, f.rate, v.whole_model);
  const int64_t n = range.last - range.first;
  const int64_t columns = r.right - r.left + 1;
  const double ms = 1000.0 / static_cast<double>(f.rate);
  // Time labels: about eight along the axis, at round steps of ms.
  const double span_ms = static_cast<double>(n) * ms;
  // Round steps of 1, 2 or 5 times a power of ten: span 100 ms gives 10 ms, 300 ms gives 20 ms (30
  // steps of 10 exceed 16), 450 ms gives 50 ms (45 steps exceed 40).
  double step = std::pow(10.0, std::floor(std::log10(span_ms / 8.0)));
  if (span_ms / step > 40.0) step *= 5.0;
  else if (span_ms / step > 16.0) step *= 2.0;
  const double first_ms = static_cast<double>(range.first) * ms;
  // Labels start at the first multiple of step at or after the range's first tap, and keep one
  // decimal only for steps under 1 ms.
  for (double tm = std::ceil(first_ms / step) * step; tm <= first_ms + span_ms; tm += step) {
    const int x = r.left + static_cast<int>(std::lround((tm - first_ms) / span_ms * static_cast<double>(columns)));
    t.line(x, r.top, x, r.bottom, kGridColour, 0, kDotted);
    text(t, x - 16, r.bottom + 6, format(step < 1.0 ? "%.1f" : "%.0f", tm));
  }
  text(t, r.right - 16, r.bottom + 16, "ms");
  // Column c takes the taps from first + c·n/columns up to the next column's start, at least one;
  // with fewer taps than columns each column shows a single tap, so 100 taps over 400 columns
  // repeat each tap on four columns.
  for (int64_t c = 0; c < columns; ++c) {
    int64_t i0 = range.first + c * n / columns;
    int64_t i1 = std::max(i0 + 1, range.first + (c + 1) * n / columns);
    if (n < columns) {  // fewer taps than columns: each tap fills its columns
      i0 = range.first + c * n / columns;
      i1 = i0 + 1;
    }
    float m = 0.0f;
    // Stops at the model's end even if the range runs past it.
    for (int64_t i = i0; i < i1 && i < static_cast<int64_t>(f.model.size()); ++i)
      m = std::max(m, std::abs(f.model[static_cast<size_t>(i)]));
    const int y = level_y(r, top, kImpulseSpanDb, 20.0 * std::log10(static_cast<double>(m)));
    // A silent column (m = 0, -inf dB) maps to the bottom row and draws nothing.
    if (y < r.bottom) t.line(r.left + c, r.bottom - 1, r.left + c, y, kImpulseColour, 0, kSolid);
  }
  // The latency mark only when a response was found and its tap lies in the shown range.
  if (f.found && peak_tap >= range.first && peak_tap < range.last) {
    const int x = r.left + static_cast<int>((peak_tap - range.first) * columns / n);
    t.line(x, r.top, x, r.bottom, kMarkColour, 0, kDashed);
  }
  text(t, r.left, kTitleY, std::string("impulse response (") + (v.whole_model ? "whole model" : "ranged") +
                         ", key a)", kTextColour);
  text(t, kLatencyTextX, kTitleY, latency_text(f), kMarkColour);
  text(t, r.left, 20, "dB of |w| over time; the dashed line marks the latency", kGridColour);
}

void draw_overlay(DrawTarget& t, const LiveFrame& f, const ViewState& v, const spectrum::SmoothedResponse& s);

void draw_frequency(DrawTarget& t, const LiveFrame& f, const ViewState& v) {
  const Rect& r = kFrequency;
  const spectrum::SmoothedResponse s =
      spectrum::smoothed_response(f.model, v.octave_divisor, static_cast<double>(f.rate));
  double peak = -INFINITY;
  for (double db : s.magnitude_db) peak = std::max(peak, db);
  const double top = axis_top_db(std::isfinite(peak) ? peak : 0.0);
  level_grid(t, r, top, kFrequencySpanDb);
  const double nyquist = 0.5 * static_cast<double>(f.rate);
  // Grid lines at 1, 2 and 5 times each power of ten from 1 Hz, skipping those below the lowest
  // shown frequency or above Nyquist.
  for (double decade = 1.0; decade < nyquist; decade *= 10.0) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double hz = decade * m;
      if (hz < frequency_low_hz(f.rate, f.taps) || hz > nyquist) continue;
      const int x = static_cast<int>(std::lround(frequency_x(hz, f.rate, f.taps)));
      t.line(x, r.top, x, r.bottom, kGridColour, 0, kDotted);
      text(t, x - 12, r.bottom + 6, hz >= 1000.0 ? format("%gk", hz / 1000.0) : format("%g", hz));
    }
  }
  text(t, r.right - 16, r.bottom + 16, "Hz");
  // The uncertainty over the same windows as the response (bins rate / L apart).
  const double bin_hz = static_cast<double>(f.rate) / static_cast<double>(f.taps);
  // Prefix sums: running[k] is the sum of the first k uncertainty values, so the mean over the
  // inclusive window first..last is (running[last + 1] - running[first]) / (last + 1 - first) at
  // any window width.
  std::vector<double> running(f.uncertainty.size() + 1, 0.0);
  for (size_t k = 0; k < f.uncertainty.size(); ++k) running[k + 1] = running[k] + f.uncertainty[k];
  int prev_x = -1, prev_y = 0, prev_ux = -1, prev_uy = 0;
  const double lo = frequency_low_hz(f.rate, f.taps);
  for (size_t i = 0; i < s.frequency_hz.size(); ++i) {
    const double hz = s.frequency_hz[i];
    // The 0.999 slack keeps a point lying on the lowest frequency despite rounding.
    if (hz < lo * 0.999) continue;
    const int x = static_cast<int>(std::lround(frequency_x(hz, f.rate, f.taps)));
    const int y = level_y(r, top, kFrequencySpanDb, s.magnitude_db[i]);
    if (prev_x >= 0) t.line(prev_x, prev_y, x, y, kResponseColour, 0, kSolid);
    prev_x = x;
    prev_y = y;
    if (f.uncertainty.empty()) continue;
    const auto [first, last] = spectrum::smoothing_window(hz, v.octave_divisor, bin_hz, nyquist, f.uncertainty.size());
    const double u = (running[last + 1] - running[first]) / static_cast<double>(last + 1 - first);
    // Zero or NaN uncertainty is not plotted; the trace then joins the points on either side of
    // the gap.
    if (!(u > 0.0)) continue;
    // 10·log10, as the uncertainty is a power ratio.
    const int uy = level_y(r, top, kFrequencySpanDb, 10.0 * std::log10(u));
    if (prev_ux >= 0) t.line(prev_ux, prev_uy, x, uy, kUncertaintyColour, 0, kSolid);
    prev_ux = x;
    prev_uy = uy;
  }
  text(t, r.left, r.top - 26,
       format("frequency response, 1/%.0f octave (key o)", static_cast<double>(v.octave_divisor)),
       kResponseColour);
  text(t, r.left + 360, r.top - 26,
       "uncertainty: the noise left in the average, N(f) / (K |X(f)|^2), from the period-to-period",
       kUncertaintyColour);
  text(t, r.left + 360, r.top - 16,
       "differences: noise only (distortion and foreign signals show in the phase sets' spread)",
       kUncertaintyColour);
  draw_overlay(t, f, v, s);
}

// Key p's overlay: the phase or the group delay of the report's frequency table, over the
// smoothed response `s` (the same grid and windows).
void draw_overlay(DrawTarget& t, const LiveFrame& f, const ViewState& v, const spectrum::SmoothedResponse& s) {
  const Rect& r = kFrequency;
  if (v.overlay == Overlay::none) {
    text(t, r.left, kOverlayTextY, "key p: phase, group delay", kGridColour);
    return;
  }
  // The model's own sub-sample peak (a loop longer than the model is held wrapped round).
  const double latency = f.reading.latency_fine - static_cast<double>(f.loop_turns * f.taps);
  // Over the power smoothing's transform, not the report's four times longer one: this runs
  // after every period, and the longer one costs about 0.1 s of CPU at 48 kHz whatever the
  // model's length.
  const spectrum::FrequencyTable table = spectrum::frequency_table(
      f.model, static_cast<double>(f.rate), latency, s, spectrum::kSmoothingTransformSeconds);
  const bool phase = v.overlay == Overlay::phase;
  const std::vector<double>& all = phase ? table.phase_smoothed_deg : table.group_delay_smoothed_ms;
  const double lo = frequency_low_hz(f.rate, f.taps);
  // The axis is scaled only from the points that will be drawn.
  std::vector<double> shown;
  for (size_t i = 0; i < all.size(); ++i)
    if (table.frequency_hz[i] >= lo * 0.999) shown.push_back(all[i]);
  const AxisRange axis = overlay_axis(v.overlay, shown);
  int prev_x = -1, prev_y = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const double hz = table.frequency_hz[i];
    if (hz < lo * 0.999) continue;
    // A non-finite value breaks the trace, so no segment is drawn across it.
    if (!std::isfinite(all[i])) {
      prev_x = -1;
      continue;
    }
    const int x = static_cast<int>(std::lround(frequency_x(hz, f.rate, f.taps)));
    const int y = level_y(r, axis.top, axis.top - axis.bottom, all[i]);
    if (prev_x >= 0) t.line(prev_x, prev_y, x, y, kOverlayColour, 0, kSolid);
    prev_x = x;
    prev_y = y;
  }
  char caption[96];
  std::snprintf(caption, sizeof caption, phase ? "phase %g .. %g deg (key p)" : "group delay %g .. %g ms (key p)",
                axis.bottom, axis.top);
  text(t, r.left, kOverlayTextY, caption, kOverlayColour);
}

void draw_state(DrawTarget& t, const LiveFrame& f, const ViewState& v) {
  const int y0 = kLevelTextY;
  std::string level = "input peak " + format("%.1f", f.level.peak_dbfs) + " dBFS   RMS " +
                      format("%.1f", f.level.rms_dbfs) + " dBFS";
  text(t, 8, y0, level);
  const Rect& c = kClipLight;
  // The clip light covers all three clipping signs counted by LevelFigures::clipped.
  if (f.level.clipped()) {
    t.line(c.left, c.top, c.right, c.bottom, kClipColour, 2, kSolid);
    text(t, c.left + 14, c.top + 4, "CLIP", 0);
  } else {
    t.line(c.left, c.top, c.right, c.bottom, kGridColour, 1, kSolid);
    text(t, c.left + 14, c.top + 4, "clip", kGridColour);
  }
  // The time line: the audio so far, a mark at each path change.
  const Rect& tl = kTimeLine;
  // The time line's full length is a round span at least 10 s long; the thicker part runs from 0 s
  // to now.
  const double span = timeline_span(f.seconds);
  const int now_x = timeline_x(f.seconds, span);
  if (now_x > tl.left) t.line(tl.left, tl.top, now_x, tl.bottom, kGridColour, 2, kSolid);
  t.line(tl.left, tl.top, tl.right, tl.bottom, kGridColour, 1, kSolid);
  text(t, tl.left - 32, y0, "0 s", kGridColour);
  text(t, tl.right + 8, y0, format("%.0f s", span), kGridColour);
  for (const PathChange& p : f.path_changes) {
    const int x = timeline_x(p.seconds, span);
    t.line(x, tl.top, x, tl.bottom, kMarkColour, 0, kSolid);
  }
  // Colour 14 marks the unsettled state, the same colour as the reasons below.
  const int state_colour = f.settled ? kImpulseColour : 14;
  text(t, 8, kStateTextY, format("%.1f s", f.seconds), state_colour);
  text(t, kPeriodsTextX, kStateTextY, "periods averaged " + std::to_string(f.periods_averaged), state_colour);
  std::string state;
  if (!f.has_model) state += "no model yet (the first period fills the loop)";
  else state += f.settled ? "settled" : "not settled";
  if (f.clock_known) state += "   clock " + format("%+.1f ppm", f.clock_ppm);
  if (!f.path_changes.empty()) {
    state += "   path changed at";
    for (const PathChange& p : f.path_changes) state += format(" %.1f s", p.seconds);
  }
  text(t, kPeriodsTextX + 8 * 24, kStateTextY, state, state_colour);
  // The reasons for not settling, wrapped at 146 characters on at most three lines.
  if (!f.settled && !f.why_not.empty()) wrapped(t, 8, y0 + 28, f.why_not, 146, 3, 14);
  text(t, 8, kFooterY, "q/Esc stop and keep the result   space freeze   s save a PNG   a ranged/whole   o smoothing"
          "   p phase/group delay",
       kGridColour);
  if (v.frozen) text(t, kFrozenTextX, kFooterY, kFrozenText, 15);
}

}  // namespace

// Cycles 6 → 3 → 12 → 24 → 1 → 6; any other value, 1 included, gives 6.
int next_octave_divisor(int d) {
  switch (d) {
    case 6: return 3;
    case 3: return 12;
    case 12: return 24;
    case 24: return 1;
    default: return 6;
  }
}

// Cycles none → phase → group delay → none.
Overlay next_overlay(Overlay o) {
  switch (o) {
    case Overlay::none: return Overlay::phase;
    case Overlay::phase: return Overlay::group_delay;
    default: return Overlay::none;
  }
}

AxisRange overlay_axis(Overlay o, const std::vector<double>& values) {
  // lo and hi start at 0, so the range always includes zero, and an empty or all non-finite list
  // gives ±180 degrees or ±0.1 ms.
  double lo = 0.0, hi = 0.0;
  for (double x : values) {
    if (!std::isfinite(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  // Phase bounds are multiples of 180 degrees, at least ±180: lo = -400 gives 180 × floor(-2.22) =
  // -540, and hi = 10 gives 180.
  if (o == Overlay::phase) return {std::min(-180.0, 180.0 * std::floor(lo / 180.0)), std::max(180.0, 180.0 * std::ceil(hi / 180.0))};
  // Group delay uses a symmetric axis ±g, with g the first of 0.1, 0.2, 0.5, 1, 2, 5, … at or over
  // the largest magnitude: 3.4 ms gives ±5 ms.
  const double largest = std::max(-lo, hi);
  for (int e = -1;; ++e) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double g = m * std::pow(10.0, e);  // an overflow to inf ends the search
      if (g >= largest) return {-g, g};
    }
  }
}

double timeline_span(double seconds) {
  // Round spans of 1, 2 or 5 times a power of ten: 37 s gives 50 s and 120 s gives 200 s.
  if (!(seconds > 10.0)) return 10.0;  // NaN too
  for (double decade = 10.0; decade < 1e300; decade *= 10.0) {
    for (double m : {1.0, 2.0, 5.0})
      if (m * decade >= seconds) return m * decade;
  }
  return seconds;
}

int timeline_x(double t, double span) {
  // Times outside 0..span are held at the ends of the line.
  const double x = kTimeLine.left + std::clamp(t / span, 0.0, 1.0) * (kTimeLine.right - kTimeLine.left);
  return static_cast<int>(std::lround(x));
}

// Rounds the peak to the nearest 10 dB and adds 10 dB above it: a -23 dB peak gives a top of -10
// dB, and -26 dB gives -20 dB.
double axis_top_db(double peak_db) { return 10.0 * std::floor(peak_db / 10.0 + 0.5) + 10.0; }

TapRange impulse_range(const std::vector<float>& w, int64_t latency, int64_t rate, bool whole) {
  const auto L = static_cast<int64_t>(w.size());
  // The whole model is also returned when it is empty, since no tap can be looked at.
  if (whole || L == 0) return {0, L};
  latency = std::clamp<int64_t>(latency, 0, L - 1);
  const double peak = std::abs(w[static_cast<size_t>(latency)]);
  int64_t arrival = latency;
  for (int64_t i = 0; i < latency; ++i) {
    // The arrival is the first tap before the peak that reaches a tenth of the peak's magnitude,
    // -20 dB; with none, it is the peak itself.
    if (std::abs(w[static_cast<size_t>(i)]) >= 0.1 * peak) {
      arrival = i;
      break;
    }
  }
  const int64_t ms = std::max<int64_t>(rate / 1000, 1);
  const int64_t first = std::max<int64_t>(0, arrival - ms);
  // The noise floor: the mean energy of the quietest fifth of 10 ms blocks (long enough that
  // noise alone seldom strays 10 dB over its mean).
  const int64_t block = 10 * ms;
  // At 48 kHz, ms is 48 taps and a block is 480; a model shorter than one block has no whole
  // blocks, and one zero entry stands in as the floor.
  const int64_t blocks = L / block;
  std::vector<double> energy(static_cast<size_t>(std::max<int64_t>(blocks, 1)), 0.0);
  for (int64_t i = 0; i < blocks * block; ++i) energy[static_cast<size_t>(i / block)] += double(w[static_cast<size_t>(i)]) * w[static_cast<size_t>(i)];
  std::vector<double> sorted = energy;
  std::sort(sorted.begin(), sorted.end());
  const size_t fifth = std::max<size_t>(sorted.size() / 5, 1);
  double floor = 0.0;
  for (size_t i = 0; i < fifth; ++i) floor += sorted[i];
  floor /= static_cast<double>(fifth);
  // Starting from the peak's block keeps the range past the peak even when no later block rises 10
  // dB over the floor.
  int64_t last_block = latency / block;
  for (int64_t b = latency / block; b < blocks; ++b)
    if (energy[static_cast<size_t>(b)] > 10.0 * floor) last_block = b;
  // Ends 2 ms past the last loud block, at least 10 ms after the start and never past the model's
  // end.
  int64_t last = (last_block + 1) * block + 2 * ms;
  last = std::max(last, first + 10 * ms);
  return {first, std::min(last, L)};
}

double frequency_low_hz(int64_t rate, int64_t taps) {
  // The bin spacing rate / taps, but not under 20 Hz: 48000 / 4800 = 10 gives 20 Hz.
  return std::max(20.0, static_cast<double>(rate) / static_cast<double>(taps));
}

double frequency_x(double f, int64_t rate, int64_t taps) {
  const double lo = frequency_low_hz(rate, taps);
  const double hi = 0.5 * static_cast<double>(rate);
  // Logarithmic: the lowest shown frequency at the panel's left edge and Nyquist at its right.
  return kFrequency.left + std::log(f / lo) / std::log(hi / lo) * (kFrequency.right - kFrequency.left);
}

std::string latency_text(const LiveFrame& f) {
  if (!f.has_model || !f.found) return "latency: no response found yet";
  char b[160];
  const int64_t total = f.reading.latency;
  std::snprintf(b, sizeof b, "latency %lld samples, %.3f ms (sub-sample %.2f)",
                static_cast<long long>(total), 1000.0 * static_cast<double>(total) / static_cast<double>(f.rate),
                f.reading.latency_fine);
  return b;
}

void draw_live(DrawTarget& t, const LiveFrame& f, const ViewState& v) {
  // The background-colour call across the window's corners comes first, and the panels are drawn
  // after it.
  t.line(0, 0, kLiveWidth - 1, kLiveHeight - 1, kBackgroundColour, 2, kSolid);
  // Both response panels need a non-empty model, since they index it and transform it.
  if (f.has_model && !f.model.empty()) {
    draw_impulse(t, f, v);
    draw_frequency(t, f, v);
  } else {
    text(t, kImpulse.left, 8, "impulse response: waiting for the first averaged period");
    text(t, kImpulse.left, kFrequency.top - 26, "frequency response: waiting for the first averaged period");
  }
  draw_state(t, f, v);
}

}  // namespace lmsview::measure
