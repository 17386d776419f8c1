// The impulse response as a WAV file that keeps t = 0: sample 0 is tap 0, nothing trimmed,
// nothing normalised, mono 32-bit float at the response's rate, written through libsndfile.
#pragma once

#include <span>
#include <string>

namespace lmsview::report {

// Returns an empty string, or a message naming the path and what went wrong (a partial file
// is then removed).
std::string write_wav(const std::string& path, std::span<const float> taps, double rate_hz);

}  // namespace lmsview::report
