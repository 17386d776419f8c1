// The impulse response as a WAV file that keeps t = 0: sample 0 is tap 0, nothing trimmed,
// nothing normalised, mono 32-bit float at the response's rate, written through libsndfile and
// replaced whole or not at all (atomic_replace.h). lmsview_measure and lmsview_report both
// write it.
#pragma once

#include <cstdint>
#include <string>

namespace lmsview {

// Returns an empty string on success, otherwise a message naming the path and the error (an
// earlier file of that name is then left as it was).
std::string write_wav_file(const std::string& path, const float* w, int64_t count, int64_t rate_hz);

}  // namespace lmsview
