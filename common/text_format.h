// Text in and out: printf into a std::string (text lines, JSON figures, CSV rows), a line read
// from a text file with its blanks trimmed, and a file name's extension.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace lmsview {

inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
  char buf[512];  // a line of the report; longer ones are cut, never overrun
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// s without the blanks at either end: spaces, tabs, and the CR of a file saved with CR LF line
// ends (form feed and vertical tab too).
inline std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\f\v";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Whether name ends with extension (".wav", lower case), in any case: "ROOM.WAV" is a WAV.
inline bool has_extension(std::string_view name, std::string_view extension) {
  if (name.size() < extension.size()) return false;
  const std::string_view tail = name.substr(name.size() - extension.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
    if (c != extension[i]) return false;
  }
  return true;
}

}  // namespace lmsview
