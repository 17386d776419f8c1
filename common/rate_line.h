// The "# rate" line of a text impulse response (one coefficient a line, '#' comments), the one
// way such a file says its sample rate: the virtual room reads these files as its rooms and
// lmsview_report reads them as responses, and both must read the same line the same way.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

#include "text_format.h"

namespace lmsview {

enum class RateLine {
  kComment,    // any other comment
  kRate,       // a rate line; the number in `hz` (its range is the reader's to check)
  kMalformed,  // starts like a rate line but does not finish like one
};

// `comment`: a line that starts with '#'. "# rate 48000", "#rate: 48000 Hz": blanks around the
// words free, a colon after "rate" and "Hz" after the number optional, the number whole and
// decimal (a leading '+' allowed). A line that starts like it but does not finish like it is
// malformed rather than a comment, so that a mistyped rate ("# rate 48 kHz") is not ignored.
inline RateLine rate_line(std::string_view comment, long long& hz) {
  std::string_view rest = trimmed(comment.substr(comment.starts_with('#') ? 1 : 0));
  if (!rest.starts_with("rate")) return RateLine::kComment;
  rest = trimmed(rest.substr(4));
  if (rest.starts_with(':')) rest = trimmed(rest.substr(1));
  if (rest.ends_with("Hz")) rest = trimmed(rest.substr(0, rest.size() - 2));
  if (rest.starts_with('+')) rest = rest.substr(1);
  // No digits at all ("# rate", "# rate Hz") is an error of from_chars.
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), hz);
  return error != std::errc() || end != rest.data() + rest.size() ? RateLine::kMalformed : RateLine::kRate;
}

}  // namespace lmsview
