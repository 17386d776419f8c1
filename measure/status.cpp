// Formatting the status line: fixed fields so that a terminal's updating line does not jump.
#include "status.h"

#include <cmath>
#include <cstdio>

#include "clock_ppm.h"

namespace lmsview::measure {

std::string status_line(const Summary& s) {
  char buf[256];
  // The seconds are padded to seven characters so the updating line keeps its width; at is the
  // count written, which fits the buffer.
  const int at = std::snprintf(buf, sizeof buf, "%7.1f s  ", s.seconds);
  std::string line(buf, static_cast<size_t>(at));
  // Three states in order: no model yet, a model without a response, and a found latency.
  if (!s.has_model) {
    line += "latency: listening (the first period fills the loop)";
  } else if (!s.found) {
    line += "latency: no response found";
  } else {
    const double fs = static_cast<double>(s.rate);
    // The milliseconds come from the whole-sample latency at the stream's rate: 480 samples at
    // 48000 Hz read 10.000 ms.
    std::snprintf(buf, sizeof buf, "latency %lld samples %.3f ms (%.2f)%s",
                  static_cast<long long>(s.reading.latency),
                  1000.0 * static_cast<double>(s.reading.latency) / fs, s.reading.latency_fine,
                  s.reading.polarity < 0 ? " inverted" : "");
    line += buf;
    if (s.loop_turns > 0) line += " LONGER THAN --length";
    // The response is as the loop was at the reference instant; a clock difference moves it.
    if (s.clock_known && std::fabs(s.clock_ppm) >= 0.5) {
      // The ppm times the rate gives the drift in samples per second: 10 ppm at 48000 Hz reads
      // +0.48; under half a ppm nothing is said.
      std::snprintf(buf, sizeof buf, " moving %+.2f samples/s", s.clock_ppm * 1e-6 * fs);
      line += buf;
    }
  }
  // The clock figure is shown whether or not a latency was found.
  if (s.clock_known) {
    line += "  " + clock_figure(s.clock_ppm);
  }
  if (!s.slips.empty()) {
    std::snprintf(buf, sizeof buf, "  slips %zu", s.slips.size());
    line += buf;
  }
  if (std::isfinite(s.prediction_error_db)) {
    std::snprintf(buf, sizeof buf, "  error %.1f dB", s.prediction_error_db);
    line += buf;
  }
  // A non-finite peak since the last line reads as silent.
  if (std::isfinite(s.recent.peak_dbfs)) {
    std::snprintf(buf, sizeof buf, "  in %.1f/%.1f dBFS", s.recent.peak_dbfs, s.recent.rms_dbfs);
    line += buf;
  } else {
    line += "  in silent";
  }
  if (s.recent.clipped()) line += " CLIPPING";
  std::snprintf(buf, sizeof buf, "  changes %zu  disturbances %lld  flags %lld",
                s.path_changes.size(), static_cast<long long>(s.disturbances),
                static_cast<long long>(s.flagged_callbacks));
  line += buf;
  // Lost frames appear only once some were lost.
  if (s.lost_frames > 0) {
    std::snprintf(buf, sizeof buf, "  lost %lld", static_cast<long long>(s.lost_frames));
    line += buf;
  }
  return line;
}

}  // namespace lmsview::measure
