// The impulse response as a WAV file that keeps t = 0 (wav_file.h: sample 0 is tap 0, mono
// 32-bit float at the response's rate, replaced whole or not at all), never over the file the
// report read.
#pragma once

#include <span>
#include <string>

namespace lmsview::report {

// Returns an empty string, or a message naming the path and what went wrong; an earlier file
// of that name is then left as it was. `input`, when given, is the file the taps were read
// from: a path naming the same file, however named (device and inode), is refused.
std::string write_wav(const std::string& path, std::span<const float> taps, double rate_hz,
                      const std::string& input = {});

}  // namespace lmsview::report
