// Reading "out.txt" strictly: exactly the bytes the measurement programs write, nothing else.
//
// A result is 4000 lines, CR LF, each " i" padded to 14 characters and the coefficient as the
// programs format it (see common/result_file.h). Anything else - a stray blank, a bare LF, a
// hand-edited value with more digits, a missing or extra line, "nan" - is refused with one
// message that names the file and the line, because a report computed from a file that is not
// what a measurement wrote would look just as trustworthy as a real one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lmsview::report {

constexpr int64_t kTapCount = 4000;
constexpr double kSampleRateHz = 8000.0;

// The longest line the programs write: " 3999" padded to 14, "-1.234568e+038", CR LF.
constexpr size_t kLongestLine = 14 + 14 + 2;

struct ReadResult {
  std::vector<float> taps;  // kTapCount values when `error` is empty
  std::string error;        // "FILE:LINE: what is wrong", or "FILE: what is wrong"
  bool ok() const { return error.empty(); }
};

// Parses the bytes of a result file; `name` is only used in messages.
ReadResult parse_result(std::string_view bytes, const std::string& name);

// Reads and parses the file at `path` (never more than a whole result's worth of bytes).
ReadResult read_result_file(const std::string& path);

}  // namespace lmsview::report
