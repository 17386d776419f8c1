// Why a measuring run ended, decided in one place for the periodic-noise run and the sweep run:
// its own end (the --seconds asked, or the last sweep heard), Ctrl-C or the live window's close
// (the result is kept), the stream ending under it (status 1), or the watchdog giving up on a
// stalled device in a scripted run (status 1). The words go into the JSON's "stopped_by".
//
// Main thread.
#pragma once

#include <string>

#include "stall_watch.h"

namespace lmsview::measure {

struct RunEnd {
  std::string by;     // "" while the run goes on; else its own end's word, "signal", "device" or "stall"
  std::string error;  // the stream's or the watchdog's words ("" for the other ends)

  // The audio ended the run before it was done: the exit status is 1 even with a result.
  bool by_audio() const { return by == "device" || by == "stall"; }
  // The error still to be said: a stall was said by the watchdog's line when it came.
  bool error_unsaid() const { return !error.empty() && by != "stall"; }
  // Why nothing was measured, in the run's own terms ("the audio stream ended"); own_end for
  // the run's own end, which each kind of run words itself.
  const char* why(const char* own_end) const;
};

// Checked once a pass, after the drain, in this order: a stop asked for (Ctrl-C, or the window's
// close as stop_asked), the stream gone (device_ok false; device_error says how), the
// watchdog's give-up. Returns true with `end` set when one of them ends the run.
bool ended_from_outside(RunEnd& end, bool stop_asked, bool device_ok, const std::string& device_error,
                        const StallWatch::Said& said);

}  // namespace lmsview::measure
