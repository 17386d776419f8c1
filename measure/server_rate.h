// Whether a sound server resamples the stream: PortAudio's ALSA back end names 44100 Hz for
// every device that accepts it, whatever the server behind it runs at, and a stream at another
// rate than the server's passes through a resampler each way, whose filter then is part of the
// measured response (a peak of 0.83 where the loop is a wire). The server is asked itself:
//   PipeWire    `pw-metadata -n settings`: clock.rate, clock.allowed-rates, clock.force-rate
//               (the graph follows a stream to an allowed rate unless a rate is forced);
//   PulseAudio  `pactl info`: its default sample format line, "... 48000Hz" (pipewire-pulse
//   (and pipewire-pulse) answers the same).
// Why the tools and not the client libraries: they come with every server (pipewire-bin,
// pulseaudio-utils), the program gains no link-time dependency and no library thread (libpulse
// brings ThreadSanitizer noise), and an absent tool or server simply leaves the question
// unanswered. Each runs once, before the stream starts, bounded by timeout(1). JACK is not
// asked: PortAudio's JACK back end names JACK's own rate and opens nothing else.
//
// Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lmsview::measure {

struct ServerRate {
  std::string server;             // "PipeWire", "PulseAudio"; empty: no answer
  int64_t rate = 0;               // the server's rate
  int64_t forced = 0;             // PipeWire's clock.force-rate (0: none)
  std::vector<int64_t> allowed;   // PipeWire's clock.allowed-rates
};

// Parsers of the tools' answers (pure, for the tests).
ServerRate parse_pipewire_settings(const std::string& text);
ServerRate parse_pactl_info(const std::string& text);

// Asks the running server (the tools above, in that order); asks nothing when ALSA cannot reach
// one: ALSA_CONFIG_PATH names a configuration of its own (the virtual room's, a test's) that
// mentions neither server, and a desktop's server must not be taken for the loop's.
ServerRate ask_server_rate();

// The line to say when `stream_rate` is resampled by the server; empty when it is not or
// nothing is known.
std::string resampler_line(const ServerRate& server, int64_t stream_rate);

}  // namespace lmsview::measure
