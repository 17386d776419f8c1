// One PortAudio session: the library initialised, one stream opened, started, watched and
// stopped. Both measuring programs run their stream through it; what they open (the devices,
// the format, the rate) is theirs. Main thread only.
//
// PortAudio's results are examined: a stream that fails to open or start, or that stops by
// itself (a device unplugged mid-run), is reported rather than taken for a measurement. The
// library's own probe noise (JACK's "cannot connect to server", ALSA's PCM probes) is kept off
// the user's terminal.
#pragma once

#include <portaudio.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "audio_watchdog.h"

namespace lmsview {

// PortAudio's text for `err`; for a host error, the host's own text after it in parentheses.
std::string pa_error_text(PaError err);

class PaSession {
 public:
  // How long Pa_StopStream may take. A normal stop takes a few milliseconds. PortAudio 19.6's
  // ALSA back end never returns from it when every recovery of a failed device fails (a
  // power-cycled USB interface, a sound server that died): its audio thread retries for ever,
  // and the stop waits for that thread.
  static constexpr std::chrono::milliseconds kStopTimeout{3000};

  // Initialises PortAudio; error() says when that failed.
  PaSession();
  // stop(), then terminates PortAudio unless the stream hung.
  ~PaSession();
  PaSession(const PaSession&) = delete;
  PaSession& operator=(const PaSession&) = delete;

  bool initialised() const { return initialised_; }

  // Opens the stream; false with error() set.
  bool open(const PaStreamParameters& in, const PaStreamParameters& out, double rate,
            unsigned long frames_per_buffer, PaStreamCallback* callback, void* user);
  // Starts the opened stream; false with error() set.
  bool start();

  // Looks whether the running stream has stopped on its own; if so, cut_short() and error()
  // say so from now on. Call once per pass of the main loop.
  void check();

  // The audio watchdog (audio_watchdog.h) fed with the frames the callbacks have taken so far,
  // while the stream should run (started, not cut short); returns what it has seen.
  const AudioFlow& watch(int64_t frames);

  // Stops and closes; returns when no callback can run any more. False when the stream did not
  // stop within kStopTimeout: then hung() is true, and the process must end through
  // exit_leaving_audio(), without unloading PortAudio.
  bool stop();

  // The opened stream (null before open() and after stop()), for PortAudio's stream queries.
  PaStream* stream() const { return stream_; }
  // True once the stream started, i.e. the callbacks have been measuring.
  bool started() const { return started_; }
  // True when a started stream ended before it was asked to (or would not stop).
  bool cut_short() const { return cut_short_; }
  // True when stop() gave the stream up: PortAudio's audio thread never ended. It runs no
  // callback, but PortAudio cannot be closed or terminated.
  bool hung() const { return hung_; }
  // Empty while all is well; otherwise what went wrong, one line ("cannot open the audio
  // stream: Invalid sample rate", "audio stopped: the device does not respond"), then any
  // lines add_line() gave.
  const std::string& error() const { return error_; }
  // PortAudio's code for the last failure (paNoError for none).
  PaError last_error() const { return last_error_; }
  // Records a failure found outside PortAudio's calls: "what: PortAudio's text for err".
  void fail(const char* what, PaError err);
  // A line of advice after the error, separated by '\n'.
  void add_line(const std::string& line) { error_ += "\n" + line; }

 private:

  PaStream* stream_ = nullptr;
  bool initialised_ = false;
  bool started_ = false;
  bool cut_short_ = false;
  bool hung_ = false;
  PaError last_error_ = paNoError;
  std::string error_;
  AudioWatchdog watchdog_;
};

// Ends the process with `status` after a stream hung: stdio flushed, nothing unloaded (the
// stuck audio thread still owns PortAudio, and running its destructors would wait for it).
[[noreturn]] void exit_leaving_audio(int status);

}  // namespace lmsview
