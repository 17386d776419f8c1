// PortAudio lifecycle of a measurement.
#include "audio_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "model.h"
#include "quiet_stderr.h"

namespace lmsview {

namespace {

constexpr unsigned long kFramesPerBuffer = 1;

// The latency asked of both directions, at least: 100 ms of buffer each way. With PortAudio's
// default low latency (8.7 ms asked, 34.5 ms granted through PipeWire's ALSA plugin at
// 8000 Hz: four periods of 69 frames) the loop delay jumped by tens to hundreds of frames
// inside 7 of 10 runs of 25 s, with or without a real-time audio thread; with 100 ms in none
// of 10. The loop delay is longer by the difference (about 1100 frames through PipeWire
// instead of about 350), which leaves 0.35 s of the model's 0.5 s for the room.
constexpr PaTime kMinimumLatency = 0.1;

// Default input and output device, mono int16, at least kMinimumLatency.
PaError open_default_stream(PaStream** stream, PaStreamCallback* callback) {
  const PaDeviceIndex in_device = Pa_GetDefaultInputDevice();
  const PaDeviceIndex out_device = Pa_GetDefaultOutputDevice();
  if (in_device == paNoDevice || out_device == paNoDevice) return paDeviceUnavailable;
  const PaDeviceInfo* in_info = Pa_GetDeviceInfo(in_device);
  const PaDeviceInfo* out_info = Pa_GetDeviceInfo(out_device);
  if (in_info == nullptr || out_info == nullptr) return paDeviceUnavailable;
  PaStreamParameters in{};
  in.device = in_device;
  in.channelCount = 1;
  in.sampleFormat = paInt16;
  in.suggestedLatency = suggested_latency(in_info->defaultLowInputLatency);
  PaStreamParameters out = in;
  out.device = out_device;
  out.suggestedLatency = suggested_latency(out_info->defaultLowOutputLatency);
  return Pa_OpenStream(stream, &in, &out, kSampleRateHz, kFramesPerBuffer, paNoFlag, callback,
                       nullptr);
}

// The lines after "cannot open the audio stream" that say what to do, one sentence each (the
// window wraps them). Called while PortAudio is initialised: the default device's own rate is
// PortAudio's defaultSampleRate (on JACK the server's rate).
std::string open_advice(PaError err) {
  const std::string rate = std::to_string(kSampleRate) + " Hz";
  if (err == paInvalidSampleRate) {
    std::string lines = "lmsview measures at " + rate;
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (info != nullptr && info->defaultSampleRate > 0.0 &&
        info->defaultSampleRate != kSampleRateHz) {
      lines += "; the device runs at " +
               std::to_string(std::lround(info->defaultSampleRate)) + " Hz";
    }
    return lines + "\nrun the sound server at " + rate +
           " (README, \"Measuring through your sound system\") or measure at the device's rate" +
           " with lmsview_measure";
  }
  if (err == paDeviceUnavailable) {
    return "no sound card or sound server could be opened\n"
           "to try it without sound hardware: tools/virtual-room (README)";
  }
  return {};
}

// How long Pa_StopStream may take. A normal stop takes a few milliseconds. PortAudio 19.6's
// ALSA back end never returns from it when every recovery of a failed device fails (a
// power-cycled USB interface can do that): its audio thread retries for ever, and the stop
// waits for that thread.
constexpr std::chrono::milliseconds kStopTimeout{3000};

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

PaTime suggested_latency(PaTime device_low_latency) {
  return std::max(device_low_latency, kMinimumLatency);
}

AudioSession::AudioSession(PaStreamCallback* callback, void (*before_start)()) {
  PaError err = paNoError;
  {
    QuietStderr quiet;
    err = Pa_Initialize();
    if (err == paNoError) {
      initialised_ = true;
      err = open_default_stream(&stream_, callback);
    }
  }
  if (err != paNoError) {
    fail(initialised_ ? "cannot open the audio stream" : "cannot initialise audio", err);
    if (initialised_) {
      const std::string advice = open_advice(err);
      if (!advice.empty()) error_ += "\n" + advice;
    }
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
