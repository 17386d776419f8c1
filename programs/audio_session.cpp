// The programs' stream: the default devices, and advice when they cannot open it.
#include "audio_session.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model.h"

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
PaError default_parameters(PaStreamParameters& in, PaStreamParameters& out) {
  const PaDeviceIndex in_device = Pa_GetDefaultInputDevice();
  const PaDeviceIndex out_device = Pa_GetDefaultOutputDevice();
  if (in_device == paNoDevice || out_device == paNoDevice) return paDeviceUnavailable;
  const PaDeviceInfo* in_info = Pa_GetDeviceInfo(in_device);
  const PaDeviceInfo* out_info = Pa_GetDeviceInfo(out_device);
  if (in_info == nullptr || out_info == nullptr) return paDeviceUnavailable;
  in = {};
  in.device = in_device;
  in.channelCount = 1;
  in.sampleFormat = paInt16;
  in.suggestedLatency = suggested_latency(in_info->defaultLowInputLatency);
  out = in;
  out.device = out_device;
  out.suggestedLatency = suggested_latency(out_info->defaultLowOutputLatency);
  return paNoError;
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

}  // namespace

PaTime suggested_latency(PaTime device_low_latency) {
  return std::max(device_low_latency, kMinimumLatency);
}

void start_default_stream(PaSession& session, PaStreamCallback* callback,
                          void (*before_start)()) {
  if (!session.initialised()) return;
  PaStreamParameters in{}, out{};
  const PaError err = default_parameters(in, out);
  if (err != paNoError) {
    session.fail("cannot open the audio stream", err);
  } else {
    session.open(in, out, kSampleRateHz, kFramesPerBuffer, callback, nullptr);
  }
  if (session.stream() == nullptr) {
    const std::string advice = open_advice(session.last_error());
    if (!advice.empty()) session.add_line(advice);
    return;
  }
  if (before_start != nullptr) before_start();
  session.start();
}

}  // namespace lmsview
