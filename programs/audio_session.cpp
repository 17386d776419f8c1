// PortAudio lifecycle of a measurement.
#include "audio_session.h"

#include <fcntl.h>
#include <unistd.h>

namespace lmsview {

namespace {

constexpr double kSampleRate = 8000.0;
constexpr unsigned long kFramesPerBuffer = 1;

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

void AudioSession::stop() {
  if (stream_ != nullptr) {
    Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }
  if (initialised_) {
    Pa_Terminate();
    initialised_ = false;
  }
}

}  // namespace lmsview
