// A text file's line with its blanks trimmed, and a file name's extension in any case: the
// readers of text responses and the command lines that pick a format by the name.
#include <gtest/gtest.h>

#include "text_format.h"

namespace lmsview {
namespace {

TEST(TextFormat, TrimmedTakesTheBlanksOfEitherEndOnly) {
  EXPECT_EQ(trimmed(" \t0.5 0.25\r"), "0.5 0.25");  // a line saved with CR LF
  EXPECT_EQ(trimmed("\f\v x \v\f"), "x");
  EXPECT_EQ(trimmed("x"), "x");
  EXPECT_EQ(trimmed(" \t\r "), "");
  EXPECT_EQ(trimmed(""), "");
}

TEST(TextFormat, HasExtensionInAnyCase) {
  struct Case {
    const char* name;
    const char* extension;
    bool has;
  };
  const Case cases[] = {
      {"room.wav", ".wav", true},     {"ROOM.WAV", ".wav", true}, {"a/b.Wav", ".wav", true},
      {".wav", ".wav", true},         {"room.wav.txt", ".wav", false}, {"room.wa", ".wav", false},
      {"wav", ".wav", false},         {"roomwav", ".wav", false},  {"", ".wav", false},
      {"out.jpg", ".png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_extension(c.name, c.extension), c.has);
  }
}

}  // namespace
}  // namespace lmsview
