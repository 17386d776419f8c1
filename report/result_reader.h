// Reading an impulse response: the programs' "out.txt" strictly, or a sound file (WAV and the
// other formats libsndfile reads) at any rate from kLowestRateHz to kHighestRateHz.
//
// "out.txt": exactly the bytes the measurement programs write, nothing else.
// A result is lmsview::N lines, CR LF, each " i" padded to 14 characters and the coefficient as the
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

// The longest line the programs write: " 3999" padded to 14, "-1.234568e+038", CR LF.
constexpr size_t kLongestLine = 14 + 14 + 2;

struct ReadResult {
  std::vector<float> taps;  // lmsview::N values of a result file when `error` is empty
  double rate_hz = 0.0;     // the programs' kSampleRateHz for a result file
  std::string what;         // how it was read: "result file", "WAV, 24-bit integer, channel 1 of 2"
  int channels = 1;         // how many the file has
  std::string error;        // "FILE:LINE: what is wrong", or "FILE: what is wrong"
  bool ok() const { return error.empty(); }
};

// Sound files: one channel of samples as libsndfile reads them (integer formats scaled to
// +-1, float as stored), sample 0 = tap 0. Refused, with one message naming the file: what
// libsndfile cannot open, a WAV whose data chunk runs past the end of the file (truncated), no
// samples, a channel that is not there, a rate outside these bounds, a response longer than
// kLongestSeconds, and NaN or infinite samples.
constexpr int kLowestRateHz = 8000;  // the measurement programs' own rate
constexpr int kHighestRateHz = 192000;
constexpr double kLongestSeconds = 60.0;

// Reads a result file, a sound file or a text response: a sound file is one whose first bytes
// are a sound file's magic ("RIFF", "RF64", "FORM", "fLaC", "OggS", ...) or whose name ends in
// ".wav"; a text response one that starts with "#" or whose first line holds a single number;
// anything else must be a result file. `channel` counts from 1; a text file has one.
ReadResult read_response(const std::string& path, int channel);

// A text response, the virtual room's format (tools/room): one coefficient per line as any
// decimal number, blank-padded; lines starting with "#" are comments, except "# rate HZ" ("Hz"
// after the number and a colon after "rate" optional), which gives the rate once, before the
// first coefficient (without it: lmsview::kSampleRateHz). Refused, naming the file and the
// line: anything else on a line, a non-finite value, a rate outside the report's bounds, a
// second rate line, no coefficient, more than kLongestSeconds of them.
ReadResult parse_text_response(std::string_view bytes, const std::string& name);

// Parses the bytes of a result file (lmsview::N taps at lmsview::kSampleRateHz); `name` is
// only used in messages.
ReadResult parse_result(std::string_view bytes, const std::string& name);

// Reads and parses the file at `path` (never more than a whole result's worth of bytes).
ReadResult read_result_file(const std::string& path);

}  // namespace lmsview::report
