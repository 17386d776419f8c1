/*
 * Maps how a measuring run ended to a stored word and a reason, and decides once per pass whether
 * a stop, a failed stream or the watchdog ended the run, taking the first that applies.
 */
#include "run_end.h"

#include "stop_signals.h"

namespace lmsview::measure {

const char* RunEnd::why(const char* own_end) const {
  if (by == "device") return "the audio stream ended";
  if (by == "stall") return "the audio stopped coming";
  if (by == "signal") return "it was stopped";
  return own_end;
}

bool ended_from_outside(RunEnd& end, bool stop_asked, bool device_ok, const std::string& device_error,
                        const StallWatch::Said& said) {
  // A stop outranks a failed stream, which outranks the watchdog: with all three true at once, the
  // run is recorded as "signal".
  if (stop_asked || lmsview::stop_requested()) {
    end = {"signal", ""};
  } else if (!device_ok) {
    end = {"device", device_error};
  } else if (said.give_up) {
    end = {"stall", said.line};
  } else {
    return false;
  }
  return true;
}

}  // namespace lmsview::measure
