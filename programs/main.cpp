// Entry point of every measurement program: the variant linked in supplies `program`.
// The command line is read before anything else, so a refused argument opens no window and
// leaves "out.txt" alone.
#include <cstdio>

#include "command_line.h"
#include "measurement.h"

int main(int argc, char** argv) {
  const lmsview::Program& program = lmsview::program_variant;
  switch (lmsview::read_command_line(program.name, argc, argv, stdout, stderr)) {
    case lmsview::CommandLine::measure:
      return lmsview::run(program);
    case lmsview::CommandLine::answered:
      return std::fflush(stdout) == 0 ? 0 : 1;
    case lmsview::CommandLine::usage_error:
      break;
  }
  return lmsview::kUsageErrorStatus;
}
