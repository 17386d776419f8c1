// The report's WAV: the shared writer, after the check that it would not replace the input.
#include "wav_writer.h"

#include <cmath>

#include "atomic_replace.h"
#include "wav_file.h"

namespace lmsview::report {

std::string write_wav(const std::string& path, std::span<const float> taps, double rate_hz,
                      const std::string& input) {
  if (!input.empty() && same_file(path, input))
    return "cannot write " + path + ": it is the input file " + input;
  return write_wav_file(path, taps.data(), static_cast<int64_t>(taps.size()), std::lround(rate_hz));
}

}  // namespace lmsview::report
