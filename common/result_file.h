// The result file "out.txt": one line per tap, " i" padded to 14 characters, the coefficient
// as "%.7g" with a three-digit exponent (a leading blank when it is not negative), CR LF.
#pragma once

#include <cstdint>
#include <string>

namespace lmsview {

// The whole file's bytes for w[0..count-1].
std::string format_result(const float* w, int64_t count);

// Writes the result over `path` whole or not at all (atomic_replace.h), so an earlier result
// is never left truncated.
// Returns an empty string on success, otherwise a message naming the path and the error.
std::string write_result_file(const std::string& path, const float* w, int64_t count);

}  // namespace lmsview
