// Two clocks, one loop: how a clock difference between the loudspeaker's converter and the
// microphone's shows in the loop delay, one convention for lmsview_measure's clock tracker and
// the path watch of the four 8000 Hz programs.
//
// A microphone whose clock runs ppm parts per million fast takes a sample every
// 1 - ppm x 1e-6 of the loudspeaker's sample periods. A sound played at loudspeaker frame n is
// then heard at microphone frame (n + D) / (1 - ppm x 1e-6): the loop delay, counted in the
// stream's frames, grows by s = ppm x 1e-6 / (1 - ppm x 1e-6) frames per frame, and shrinks
// for a slow microphone (ppm < 0). Conversely ppm = 1e6 s / (1 + s).
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace lmsview {

// ppm of the microphone's clock (positive: fast) from the loop delay's slope, frames per frame.
inline double ppm_of_loop_slope(double s) { return 1e6 * s / (1.0 + s); }

// The loop delay's slope, frames per frame, of a microphone clock ppm fast.
inline double loop_slope_of_ppm(double ppm) { return ppm * 1e-6 / (1.0 - ppm * 1e-6); }

// The figure as the programs say it: "clock +20.0 ppm" (no "-0.0").
inline std::string clock_figure(double ppm) {
  char text[48];
  std::snprintf(text, sizeof text, "clock %+.1f ppm", std::fabs(ppm) < 0.05 ? 0.0 : ppm);
  return text;
}

}  // namespace lmsview
