// printf into a std::string, for text lines, JSON figures and CSV rows.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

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

}  // namespace lmsview
