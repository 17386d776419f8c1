// PortAudio lifecycle of a measurement.
#include "audio_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace lmsview {

namespace {

constexpr double kSampleRate = 8000.0;
constexpr unsigned long kFramesPerBuffer = 1;

// How long Pa_StopStream may take. A normal stop takes a few milliseconds. PortAudio 19.6's
// ALSA back end never returns from it when every recovery of a failed device fails (a
// power-cycled USB interface can do that): its audio thread retries for ever, and the stop
// waits for that thread.
constexpr std::chrono::milliseconds kStopTimeout{3000};

// While alive, file descriptor 2 goes to /dev/null. PortAudio's host API probes (JACK's
// "cannot connect to server", ALSA's PCM probe errors) write there directly; none of it
// is ours to show.
class QuietStderr {
 public:
  QuietStderr() {
    saved_ = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null_fd >= 0) ::dup2(null_fd, 2);
    if (null_fd >= 0) ::close(null_fd);
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

std::string error_text(PaError err) {
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') {
      return info->errorText;
    }
  }
  return Pa_GetErrorText(err);
}

}  // namespace

AudioSession::AudioSession(PaStreamCallback* callback, void (*before_start)()) {
  PaError err = paNoError;
  {
    QuietStderr quiet;
    err = Pa_Initialize();
    if (err == paNoError) {
      initialised_ = true;
      err = Pa_OpenDefaultStream(&stream_, 1, 1, paInt16, kSampleRate, kFramesPerBuffer,
                                 callback, nullptr);
    }
  }
  if (err != paNoError) {
    fail(initialised_ ? "cannot open the audio stream" : "cannot initialise audio", err);
    return;
  }
  if (before_start != nullptr) before_start();
  err = Pa_StartStream(stream_);
  if (err != paNoError) {
    fail("cannot start the audio stream", err);
    return;
  }
  started_ = true;
}

AudioSession::~AudioSession() { stop(); }

void AudioSession::fail(const char* what, PaError err) {
  error_ = std::string(what) + ": " + error_text(err);
}

void AudioSession::check() {
  if (!started_ || cut_short_) return;
  const PaError active = Pa_IsStreamActive(stream_);
  if (active == 1) return;
  cut_short_ = true;
  error_ = "audio stopped: " +
           (active < 0 ? error_text(active) : std::string("the device stopped delivering"));
}

// Runs Pa_StopStream on a helper thread and waits for it at most `timeout`. On a timeout the
// helper is left blocked, detached; the stream must not be touched again.
bool AudioSession::stop_within(std::chrono::milliseconds timeout) {
  struct Stopping {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto stopping = std::make_shared<Stopping>();
  PaStream* stream = stream_;
  std::thread([stopping, stream] {
    Pa_StopStream(stream);
    {
      std::lock_guard lock(stopping->m);
      stopping->done = true;
    }
    stopping->cv.notify_all();
  }).detach();
  std::unique_lock lock(stopping->m);
  return stopping->cv.wait_for(lock, timeout, [&] { return stopping->done; });
}

void AudioSession::stop() {
  if (stream_ != nullptr) {
    if (!stop_within(kStopTimeout)) {
      // The audio thread is stuck inside PortAudio: nothing more can be done with it.
      hung_ = true;
      stream_ = nullptr;
      initialised_ = false;
      if (!cut_short_) {
        cut_short_ = true;
        error_ = "audio stopped: the device does not respond";
      }
      return;
    }
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }
  if (initialised_) {
    Pa_Terminate();
    initialised_ = false;
  }
}

}  // namespace lmsview
