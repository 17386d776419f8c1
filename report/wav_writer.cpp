#include "wav_writer.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>


namespace lmsview::report {

std::string write_wav(const std::string& path, std::span<const float> taps, double rate_hz) {
  SF_INFO info = {};
  info.samplerate = static_cast<int>(std::lround(rate_hz));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return "cannot write " + path + ": " + sf_strerror(nullptr);

  const auto count = static_cast<sf_count_t>(taps.size());
  std::string error;
  if (sf_write_float(file, taps.data(), count) != count) {
    error = "cannot write " + path + ": " + sf_strerror(file);
  }
  if (sf_close(file) != 0 && error.empty()) error = "cannot write " + path + ": closing failed";
  if (!error.empty()) std::remove(path.c_str());
  return error;
}

}  // namespace lmsview::report
