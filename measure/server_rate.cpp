// Asking the sound server its rate: see server_rate.h.
#include "server_rate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>

namespace lmsview::measure {
namespace {

// The command's stdout (stderr dropped), at most 64 kB.
std::string output_of(const char* command) {
  std::string text;
  FILE* p = ::popen(command, "r");
  if (p == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0 && text.size() < 65536) text.append(buf, n);
  ::pclose(p);
  return text;
}

// The value of `key` in pw-metadata's lines: update: id:0 key:'clock.rate' value:'48000' type:''
// (plain string search: std::regex trips g++ 12's uninitialised-use warning in sanitizer builds).
std::string pw_value(const std::string& text, const std::string& key) {
  const std::string head = "key:'" + key + "' value:'";
  const size_t at = text.find(head);
  if (at == std::string::npos) return {};
  const size_t from = at + head.size();
  const size_t to = text.find('\'', from);
  return to == std::string::npos ? std::string() : text.substr(from, to - from);
}

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

ServerRate parse_pipewire_settings(const std::string& text) {
  ServerRate r;
  const std::string rate = pw_value(text, "clock.rate");
  if (rate.empty()) return r;
  r.server = "PipeWire";
  r.rate = std::atoll(rate.c_str());
  r.forced = std::atoll(pw_value(text, "clock.force-rate").c_str());
  const std::string allowed = pw_value(text, "clock.allowed-rates");
  for (size_t i = 0; i < allowed.size();) {  // every run of digits is a rate
    if (!is_digit(allowed[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < allowed.size() && is_digit(allowed[j])) ++j;
    r.allowed.push_back(std::atoll(allowed.substr(i, j - i).c_str()));
    i = j;
  }
  return r;
}

ServerRate parse_pactl_info(const std::string& text) {
  ServerRate r;
  // The default sample format's line ("Default Sample ...: s16le 2ch 44100Hz", the one line
  // of `pactl info` so named): the last " NNNNHz" after its colon.
  const size_t at = text.find("Default Sample ");
  if (at == std::string::npos) return r;
  const size_t colon = text.find(": ", at);
  if (colon == std::string::npos) return r;
  const size_t start = colon + 1;
  const std::string line = text.substr(start, text.find('\n', start) - start);
  for (size_t hz = line.rfind("Hz"); hz != std::string::npos && hz > 0; hz = line.rfind("Hz", hz - 1)) {
    size_t d = hz;
    while (d > 0 && is_digit(line[d - 1])) --d;
    if (d < hz && d > 0 && line[d - 1] == ' ') {
      r.server = "PulseAudio";
      r.rate = std::atoll(line.substr(d, hz - d).c_str());
      return r;
    }
  }
  return r;
}

ServerRate ask_server_rate() {
  if (const char* config = std::getenv("ALSA_CONFIG_PATH"); config != nullptr && *config != '\0') {
    std::string text;
    std::string paths = config;
    for (size_t start = 0; start <= paths.size();) {
      const size_t end = std::min(paths.find(':', start), paths.size());
      if (FILE* f = std::fopen(paths.substr(start, end - start).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
      }
      start = end + 1;
    }
    if (text.find("pipewire") == std::string::npos && text.find("pulse") == std::string::npos) return {};
  }
  ServerRate r = parse_pipewire_settings(output_of("timeout 2 pw-metadata -n settings 2>/dev/null"));
  if (r.server.empty()) r = parse_pactl_info(output_of("LC_ALL=C timeout 2 pactl info 2>/dev/null"));
  return r;
}

std::string resampler_line(const ServerRate& s, int64_t stream_rate) {
  if (s.server.empty() || s.rate <= 0) return "";
  int64_t graph = s.rate;
  if (s.forced > 0) {
    graph = s.forced;
  } else if (std::find(s.allowed.begin(), s.allowed.end(), stream_rate) != s.allowed.end()) {
    graph = stream_rate;  // PipeWire moves its graph to the stream's rate
  }
  if (graph == stream_rate) return "";
  return s.server + " runs at " + std::to_string(graph) + " Hz and this stream at " +
         std::to_string(stream_rate) + " Hz: a resampler is in the loop each way, and its filter "
         "is in the response (measure with --rate " + std::to_string(graph) + ")";
}

}  // namespace lmsview::measure
