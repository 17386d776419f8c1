// The measurement programs' command line: none is needed, so the only arguments are the
// conventional questions. Anything else is refused before a window opens or "out.txt" is
// touched, so that a mistyped option never starts (and later overwrites) a measurement.
#pragma once

#include <cstdio>

namespace lmsview {

// What main does with the arguments it was given.
enum class CommandLine {
  measure,      // no argument: the measurement, exactly as without a command line
  answered,     // --help or --version: the answer is printed, exit status 0
  usage_error,  // anything else: a short usage message on `err`, exit status 2
};

inline constexpr int kUsageErrorStatus = 2;

// Reads argv (argc >= 1) of the program `name`; prints the answer or the usage message.
CommandLine read_command_line(const char* name, int argc, const char* const* argv,
                              std::FILE* out, std::FILE* err);

}  // namespace lmsview
