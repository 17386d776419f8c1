// The "# rate" line of a text impulse response, as the virtual room and lmsview_report both
// read it: what is a rate, what is a comment, and what is a mistyped rate.
#include <gtest/gtest.h>

#include "rate_line.h"

namespace lmsview {
namespace {

TEST(RateLine, RatesCommentsAndMistypedRates) {
  struct Case {
    const char* line;
    RateLine kind;
    long long hz;  // for kRate
  };
  const Case cases[] = {
      {"# rate 48000", RateLine::kRate, 48000},
      {"#rate: 96000 Hz", RateLine::kRate, 96000},
      {"#  rate \t:  8000Hz \r", RateLine::kRate, 8000},
      {"# rate +44100", RateLine::kRate, 44100},
      {"# rate 4000", RateLine::kRate, 4000},  // out of any reader's range, but a rate: theirs to refuse
      {"# a room", RateLine::kComment, 0},
      {"# a rate of 48000", RateLine::kComment, 0},
      {"#", RateLine::kComment, 0},
      {"# rate", RateLine::kMalformed, 0},
      {"# rate: Hz", RateLine::kMalformed, 0},
      {"# rate 48 kHz", RateLine::kMalformed, 0},
      {"# rate 44100.5", RateLine::kMalformed, 0},
      {"# rate fast", RateLine::kMalformed, 0},
      {"# rated 48000", RateLine::kMalformed, 0},
      {"# rate 48000 48000", RateLine::kMalformed, 0},
      {"# rate 99999999999999999999", RateLine::kMalformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    long long hz = -1;
    EXPECT_EQ(rate_line(c.line, hz), c.kind);
    if (c.kind == RateLine::kRate) {
      EXPECT_EQ(hz, c.hz);
    }
  }
}

}  // namespace
}  // namespace lmsview
