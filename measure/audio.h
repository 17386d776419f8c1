// lmsview_measure's PortAudio side: devices by name, a full-duplex float mono stream at the
// chosen rate with the capture callback (capture.h), through the shared session
// (pa_session.h). Main thread only.
#pragma once

#include <portaudio.h>

#include <string>

#include "capture.h"
#include "pa_session.h"

namespace lmsview::measure {

class Audio {
 public:
  // Initialises PortAudio with the library's probe noise kept off stderr.
  Audio() = default;
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;

  // What went wrong: the choice of devices, else the session's error.
  const std::string& error() const { return error_.empty() ? session_.error() : error_; }

  // The devices, one per line, for --list-devices.
  std::string list() const;
  // Chooses the devices: by name (exact, else the one whose name contains it) or the defaults.
  // Returns false with error() set; `bad_value` tells a name that matched nothing (usage) from
  // a machine without devices.
  // latency: suggested each way in seconds, < 0 for the devices' default low latency.
  bool choose(const std::string& input_name, const std::string& output_name, double latency,
              bool& bad_value);
  // Whether the chosen output device is PortAudio's JACK back end's (JACK names its own rate).
  bool through_jack() const;
  // The output device's default rate.
  double default_rate() const;
  // Whether the chosen devices take mono float at `rate`.
  bool supports(double rate);
  bool open(double rate, CaptureShared* shared);
  bool start() { return session_.start(); }
  // The session: its checks of the running stream, its watchdog, its stop.
  PaSession& session() { return session_; }
  // The stream's reported input + output latency in seconds (informative).
  double reported_latency() const;

 private:
  PaSession session_;
  PaStreamParameters in_{}, out_{};
  std::string error_;
};

}  // namespace lmsview::measure
