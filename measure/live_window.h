// lmsview_measure --window: the live window beside the measurement (live_view.h draws it).
//
// Threads: every method on the program's main thread, which drains the ring and runs the
// identification; the window floor's own thread (window/window.h) alone talks to SDL. Nothing
// here touches the audio callback: a picture is drawn after a period was averaged, from a copy
// of the model.
//
// Keys: q or Esc stop the run exactly as Ctrl-C does (the result is kept and written); space
// freezes the picture (the measurement goes on; space again shows the latest); s saves the
// picture as a PNG in the current directory; a switches the impulse panel between its range and
// the whole model; o cycles the smoothing; p cycles the frequency panel's overlay (none, phase,
// group delay).
#pragma once

#include <string>

#include "live_view.h"

namespace lmsview::measure {

class LiveWindow {
 public:
  // Opens the window; returns "" or why it cannot (no display).
  std::string open();
  ~LiveWindow();

  // A new frame (after an averaged period): kept, and drawn unless frozen.
  void show(LiveFrame frame);
  // Takes the keys that arrived. Returns true when the user asked to stop. `said` gets a line
  // for the user when there is one (a PNG saved, or why not).
  bool poll(std::string& said);

 private:
  void draw();
  std::string save_png();

  bool open_ = false;
  LiveFrame latest_;
  LiveFrame shown_;
  ViewState view_;
};

// The canvas drawn by draw_live written as a PNG (cairo); "" or why not.
std::string write_live_png(const std::string& path, const LiveFrame& f, const ViewState& v);

}  // namespace lmsview::measure

#include "outputs.h"
#include "period_noise.h"

namespace lmsview::measure {

// A frame from the measurement as it stands: the summary (with the level and the clock filled
// in), the model and the noise (nullptr: none).
LiveFrame make_live_frame(const PeriodicIdentification& id, const Summary& s, const PeriodNoise* noise);

}  // namespace lmsview::measure
