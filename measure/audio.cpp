// PortAudio for lmsview_measure: see audio.h.
#include "audio.h"

#include <cstdio>
#include <vector>

#include "quiet_stderr.h"

namespace lmsview::measure {
namespace {

// Exact name first, then the only device whose name contains `name`.
PaDeviceIndex find_device(const std::string& name, bool input, std::string& error) {
  // Devices without a channel in the wanted direction are skipped; an exact name returns at once,
  // even after partial matches were collected, and the rest only count as substring matches.
  const PaDeviceIndex count = Pa_GetDeviceCount();
  std::vector<PaDeviceIndex> partial;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (d == nullptr) continue;
    if ((input ? d->maxInputChannels : d->maxOutputChannels) < 1) continue;
    if (name == d->name) return i;
    if (std::string(d->name).find(name) != std::string::npos) partial.push_back(i);
  }
  // A substring match is accepted only when unique: "USB" matching two input devices gives "no
  // input device unique to 'USB' (2 match): see --list-devices", and no match gives "named 'USB'".
  if (partial.size() == 1) return partial[0];
  error = std::string("no ") + (input ? "input" : "output") + " device " +
          (partial.empty() ? "named '" + name + "'"
                           : "unique to '" + name + "' (" + std::to_string(partial.size()) + " match)") +
          ": see --list-devices";
  return paNoDevice;
}

}  // namespace

std::string Audio::list() const {
  std::string out;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  const PaDeviceIndex def_in = Pa_GetDefaultInputDevice();
  const PaDeviceIndex def_out = Pa_GetDefaultOutputDevice();
  // Each line marks the default input with "<" and the default output with ">", then gives the
  // host API, channel counts and default rate.
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (d == nullptr) continue;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
    char line[512];
    std::snprintf(line, sizeof line, "%3d %s%s %-40s %s, in %d, out %d, %.0f Hz\n", i,
                  i == def_in ? "<" : " ", i == def_out ? ">" : " ", d->name,
                  api != nullptr ? api->name : "?", d->maxInputChannels, d->maxOutputChannels,
                  d->defaultSampleRate);
    out += line;
  }
  // A device count of zero or less leaves the loop unrun, so the listing still says something.
  if (out.empty()) out = "no audio devices\n";
  return out;
}

bool Audio::choose(const std::string& input_name, const std::string& output_name, double latency,
                   bool& bad_value) {
  bad_value = false;
  // An uninitialised session fails without setting bad_value, so error() falls back to the
  // session's own message.
  if (!session_.initialised()) return false;
  PaDeviceIndex in = Pa_GetDefaultInputDevice();
  PaDeviceIndex out = Pa_GetDefaultOutputDevice();
  if (!input_name.empty()) {
    in = find_device(input_name, true, error_);
    if (in == paNoDevice) {
      bad_value = true;
      return false;
    }
  }
  if (!output_name.empty()) {
    out = find_device(output_name, false, error_);
    if (out == paNoDevice) {
      bad_value = true;
      return false;
    }
  }
  // Without names the defaults are used, and either may be paNoDevice on a machine with no default
  // device.
  if (in == paNoDevice || out == paNoDevice) {
    error_ = "no audio device: no default input or output\n"
             "to try it without sound hardware: tools/virtual-room (README)";
    return false;
  }
  const PaDeviceInfo* in_info = Pa_GetDeviceInfo(in);
  const PaDeviceInfo* out_info = Pa_GetDeviceInfo(out);
  // Both directions are one channel of 32-bit float; a negative latency takes each device's
  // default low latency.
  in_ = {in, 1, paFloat32, latency >= 0.0 ? latency : in_info->defaultLowInputLatency, nullptr};
  out_ = {out, 1, paFloat32, latency >= 0.0 ? latency : out_info->defaultLowOutputLatency, nullptr};
  return true;
}

bool Audio::through_jack() const {
  const PaDeviceInfo* d = Pa_GetDeviceInfo(out_.device);
  const PaHostApiInfo* api = d != nullptr ? Pa_GetHostApiInfo(d->hostApi) : nullptr;
  return api != nullptr && api->type == paJACK;
}

double Audio::default_rate() const {
  const PaDeviceInfo* d = Pa_GetDeviceInfo(out_.device);
  return d != nullptr ? d->defaultSampleRate : 0.0;
}

bool Audio::supports(double rate) {
  // The format probe's library chatter is kept off stderr while it runs.
  QuietStderr quiet;
  return Pa_IsFormatSupported(&in_, &out_, rate) == paFormatIsSupported;
}

bool Audio::open(double rate, CaptureShared* shared) {
  // PortAudio picks the buffer size; `shared` reaches capture_callback as its user data.
  return session_.open(in_, out_, rate, paFramesPerBufferUnspecified, capture_callback, shared);
}

double Audio::reported_latency() const {
  // Without an open stream the figure is 0.
  const PaStreamInfo* info = session_.stream() != nullptr ? Pa_GetStreamInfo(session_.stream()) : nullptr;
  return info != nullptr ? info->inputLatency + info->outputLatency : 0.0;
}

}  // namespace lmsview::measure
