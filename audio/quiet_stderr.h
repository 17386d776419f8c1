// Keeps a library's own messages off the user's terminal: while a QuietStderr is alive, file
// descriptor 2 goes to /dev/null. PortAudio's host API probes (JACK's "cannot connect to
// server", ALSA's PCM probe errors) write there directly; none of it is ours to show.
// Main thread only: it changes a descriptor the whole process shares.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace lmsview {

class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);  // what we said before goes out before the descriptor moves
    saved_ = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null_fd >= 0) ::dup2(null_fd, 2);
    if (null_fd >= 0) ::close(null_fd);
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace lmsview
