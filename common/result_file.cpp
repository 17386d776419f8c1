// Writing "out.txt" without ever losing an earlier result.
#include "result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

std::string system_error(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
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
  std::string tmp = path + ".XXXXXX";
  // mkstemp creates the file exclusively (O_EXCL): it never follows a link at that name.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return system_error("cannot create a temporary file for", path, errno);

  // mkstemp makes the file private; give the result the permissions a plain create would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);

  int err = 0;
  if (!write_all(fd, bytes)) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return system_error("cannot write", path, err);
  }
  return {};
}

}  // namespace lmsview
