// lmsview_measure's PortAudio side: devices by name, a full-duplex float mono stream at the
// chosen rate with the capture callback (capture.h). Main thread only.
#pragma once

#include <portaudio.h>

#include <string>

#include "capture.h"

namespace lmsview::measure {

class Audio {
 public:
  // Initialises PortAudio with the library's probe noise kept off stderr.
  Audio();
  ~Audio();
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;

  const std::string& error() const { return error_; }

  // The devices, one per line, for --list-devices.
  std::string list() const;
  // Chooses the devices: by name (exact, else the one whose name contains it) or the defaults.
  // Returns false with error() set; `bad_value` tells a name that matched nothing (usage) from
  // a machine without devices.
  // latency: suggested each way in seconds, < 0 for the devices' default low latency.
  bool choose(const std::string& input_name, const std::string& output_name, double latency,
              bool& bad_value);
  // The output device's default rate.
  double default_rate() const;
  // Whether the chosen devices take mono float at `rate`.
  bool supports(double rate);
  bool open(double rate, CaptureShared* shared);
  bool start();
  // False once the stream has stopped by itself (the device failed).
  bool active();
  // Stops and closes; false if the stream did not stop within a few seconds (then the process
  // must end without terminating PortAudio: its audio thread is stuck in the device).
  bool stop();
  // The stream's reported input + output latency in seconds (informative).
  double reported_latency() const;

 private:
  PaStreamParameters in_{}, out_{};
  PaStream* stream_ = nullptr;
  bool initialised_ = false;
  bool started_ = false;
  std::string error_;
};

}  // namespace lmsview::measure
