// The WAV response through libsndfile on the atomic replace's temporary file.
#include "wav_file.h"

#include <sndfile.h>

#include "atomic_replace.h"

namespace lmsview {

std::string write_wav_file(const std::string& path, const float* w, int64_t count, int64_t rate_hz) {
  return replace_file(path, [&](int fd) -> std::string {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // SF_FALSE: the descriptor stays the atomic replace's to flush and close.
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) return sf_strerror(nullptr);
    std::string error;
    const auto n = static_cast<sf_count_t>(count);
    if (sf_writef_float(file, w, n) != n) error = sf_strerror(file);
    if (sf_close(file) != 0 && error.empty()) error = "closing failed";
    return error;
  });
}

}  // namespace lmsview
