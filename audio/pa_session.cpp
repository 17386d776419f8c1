// The PortAudio session: see pa_session.h. Pa_StopStream runs on a helper thread that the main
// thread waits for at most kStopTimeout; on a timeout the helper is left blocked, detached, and
// the stream is never touched again.
#include "pa_session.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "quiet_stderr.h"

namespace lmsview {

namespace {

// Runs Pa_StopStream on a helper thread and waits for it at most `timeout`.
bool stop_within(PaStream* stream, std::chrono::milliseconds timeout) {
  struct Stopping {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto stopping = std::make_shared<Stopping>();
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

}  // namespace

std::string pa_error_text(PaError err) {
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0')
      text += std::string(" (") + info->errorText + ")";
  }
  return text;
}

PaSession::PaSession() {
  PaError err = paNoError;
  {
    QuietStderr quiet;
    err = Pa_Initialize();
  }
  if (err != paNoError) {
    fail("cannot initialise audio", err);
    return;
  }
  initialised_ = true;
}

PaSession::~PaSession() {
  stop();
  if (initialised_) Pa_Terminate();
}

void PaSession::fail(const char* what, PaError err) {
  last_error_ = err;
  error_ = std::string(what) + ": " + pa_error_text(err);
}

bool PaSession::open(const PaStreamParameters& in, const PaStreamParameters& out, double rate,
                     unsigned long frames_per_buffer, PaStreamCallback* callback, void* user) {
  if (!initialised_) return false;
  PaError err = paNoError;
  {
    QuietStderr quiet;
    err = Pa_OpenStream(&stream_, &in, &out, rate, frames_per_buffer, paNoFlag, callback, user);
  }
  if (err != paNoError) {
    stream_ = nullptr;
    fail("cannot open the audio stream", err);
    return false;
  }
  return true;
}

bool PaSession::start() {
  const PaError err = Pa_StartStream(stream_);
  if (err != paNoError) {
    fail("cannot start the audio stream", err);
    return false;
  }
  started_ = true;
  return true;
}

void PaSession::check() {
  if (!started_ || cut_short_ || stream_ == nullptr) return;
  const PaError active = Pa_IsStreamActive(stream_);
  if (active == 1) return;
  cut_short_ = true;
  error_ = "audio stopped: " +
           (active < 0 ? pa_error_text(active) : std::string("the device stopped delivering"));
}

const AudioFlow& PaSession::watch(int64_t frames) {
  if (started_ && !cut_short_) watchdog_.update(frames, AudioWatchdog::Clock::now());
  return watchdog_.flow();
}

bool PaSession::stop() {
  if (hung_) return false;
  if (stream_ != nullptr) {
    if (started_ && !stop_within(stream_, kStopTimeout)) {
      // The audio thread is stuck inside PortAudio: nothing more can be done with it.
      hung_ = true;
      stream_ = nullptr;
      initialised_ = false;
      if (!cut_short_) {
        cut_short_ = true;
        error_ = "audio stopped: the device does not respond";
      }
      return false;
    }
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }
  return true;
}

void exit_leaving_audio(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace lmsview
