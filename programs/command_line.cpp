/*
 * Decides what main does with argv: no argument starts a measurement, a lone --help or --version
 * prints its answer to `out`, and anything else prints a usage message to `err`. The help text
 * takes its rate, tap count and duration from model.h, so the numbers it prints follow the model.
 */
#include "command_line.h"

#include <cstring>

#include "model.h"

namespace lmsview {

namespace {

bool is_help(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }
bool is_version(const char* arg) { return std::strcmp(arg, "--version") == 0; }

void print_help(const char* name, std::FILE* out) {
  // The duration is N divided by the rate, printed with %g, and each integer is cast to long long
  // to match %lld.
  std::fprintf(out,
               "usage: %s [--help | --version]\n"
               "Measures the impulse response from the default loudspeaker to the default\n"
               "microphone (%lld Hz, %lld taps = %g s) and plots it in a window.\n"
               "  left / right mouse button  shrink / enlarge the vertical scale\n"
               "  ESC or Ctrl-C              write the %lld coefficients to out.txt in the\n"
               "                             working directory and end\n"
               "Exit status: 0 result written; 1 the audio could not be started, the device\n"
               "failed or out.txt could not be written; 2 bad command line.\n"
               "See %s(1).\n",
               name, static_cast<long long>(kSampleRate), static_cast<long long>(N),
               static_cast<double>(N) / kSampleRateHz, static_cast<long long>(N), name);
}

}  // namespace

CommandLine read_command_line(const char* name, int argc, const char* const* argv,
                              std::FILE* out, std::FILE* err) {
  // argc of 0 or 1 both mean no argument, so argv[1] is read only when argc is at least 2.
  if (argc <= 1) return CommandLine::measure;
  const char* arg = argv[1];
  // Only a lone question is answered; "--help -x" falls through to the refusal below.
  if (argc == 2 && is_help(arg)) {
    print_help(name, out);
    return CommandLine::answered;
  }
  if (argc == 2 && is_version(arg)) {
    std::fprintf(out, "%s (lmsview) %s\n", name, LMSVIEW_VERSION);
    return CommandLine::answered;
  }
  // A question followed by more arguments is refused too: name the first extra one.
  const char* unexpected = is_help(arg) || is_version(arg) ? argv[2] : arg;
  // A question reaches this line only when argc is at least 3, so argv[2] exists when it is named.
  std::fprintf(err,
               "%s: unexpected argument '%s'\n"
               "usage: %s [--help | --version]  (no argument starts a measurement)\n",
               name, unexpected, name);
  return CommandLine::usage_error;
}

}  // namespace lmsview
