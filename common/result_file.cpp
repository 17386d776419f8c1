// Writing "out.txt" without ever losing an earlier result.
#include "result_file.h"

#include <cstdio>

#include "atomic_replace.h"

namespace lmsview {

namespace {

// "%.7g" as a classic C runtime writes it: the exponent has at least three digits.
std::string coefficient_text(float v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(v));
  std::string s(buf);
  const size_t e = s.find('e');
  if (e != std::string::npos && e + 2 < s.size()) {
    const size_t digits = s.size() - (e + 2);  // after 'e' and its sign
    if (digits < 3) s.insert(e + 2, 3 - digits, '0');
  }
  if (s.empty() || s[0] != '-') s.insert(0, 1, ' ');
  return s;
}

}  // namespace

std::string format_result(const float* w, int64_t count) {
  std::string out;
  out.reserve(static_cast<size_t>(count) * 24);
  char index_field[32];
  for (int64_t i = 0; i < count; ++i) {
    std::snprintf(index_field, sizeof index_field, " %-13lld", static_cast<long long>(i));
    out += index_field;
    out += coefficient_text(w[i]);
    out += "\r\n";
  }
  return out;
}

std::string write_result_file(const std::string& path, const float* w, int64_t count) {
  const std::string bytes = format_result(w, count);
  return replace_file(path, [&bytes](int fd) { return write_all(fd, bytes); });
}

}  // namespace lmsview
