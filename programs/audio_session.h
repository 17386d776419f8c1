// The full-duplex PortAudio stream of a measurement: mono int16 in and out, 8000 Hz, one frame
// per callback, on the default devices. Called from the main thread only.
//
// PortAudio's results are examined: a stream that fails to open or start, or that stops by
// itself (a device unplugged mid-run), is reported rather than taken for a measurement.
#pragma once

#include <portaudio.h>

#include <chrono>
#include <string>

namespace lmsview {

// The latency asked of one direction of the stream, given the device's default low latency:
// that, but at least 100 ms (audio_session.cpp says why).
PaTime suggested_latency(PaTime device_low_latency);

class AudioSession {
 public:
  // Initialises PortAudio, opens the default stream with `callback`, runs `before_start`
  // (may be null) and starts the stream. Library probe noise on stderr is kept away from the
  // user's terminal.
  AudioSession(PaStreamCallback* callback, void (*before_start)());
  ~AudioSession();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  // Looks whether the running stream has stopped on its own. Call once per display pass.
  void check();
  // Stops, closes and terminates, in that order; returns when no callback can run any more.
  // A stream that does not stop within a few seconds is given up as hung (see hung()).
  void stop();

  // True when the stream started, i.e. the callbacks have been measuring.
  bool started() const { return started_; }
  // Empty while all is well; otherwise what went wrong, short enough for the window. When the
  // stream cannot open, sentences that say what to do follow, separated by '\n' (the programs'
  // rate against the device's, or where to try without a sound card).
  const std::string& error() const { return error_; }
  // True when a started stream ended before the user asked it to.
  bool cut_short() const { return cut_short_; }
  // True when stop() gave the stream up: PortAudio's audio thread never ended (it retries a
  // failed device for ever). It runs no callback, but PortAudio cannot be closed or
  // terminated, so the process must end without unloading it (std::_Exit).
  bool hung() const { return hung_; }

 private:
  void fail(const char* what, PaError err);
  bool stop_within(std::chrono::milliseconds timeout);

  PaStream* stream_ = nullptr;
  bool initialised_ = false;
  bool started_ = false;
  bool cut_short_ = false;
  bool hung_ = false;
  std::string error_;
};

}  // namespace lmsview
