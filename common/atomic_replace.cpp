// Replacing a file atomically: see atomic_replace.h.
#include "atomic_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lmsview {

std::string write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string replace_file(const std::string& path, const FileFiller& fill) {
  std::string tmp = path + ".XXXXXX";
  // mkstemp creates the file exclusively (O_EXCL): it never follows a link at that name.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return "cannot create a temporary file for " + path + ": " + std::strerror(errno);

  // mkstemp makes the file private; give it the permissions a plain create would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);

  std::string error = fill(fd);
  if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) error = std::strerror(errno);
  if (error.empty()) return {};
  ::unlink(tmp.c_str());
  return "cannot write " + path + ": " + error;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa = {}, sb = {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace lmsview
