// The audio callbacks of the four programs and the display pass, registered at run time because
// the callbacks come from modules loaded then (callback_module.h).
#pragma once

#include <cstdio>
#include <string>

namespace lmsview::bench {

// Loads the four callback modules and registers their cases and the display pass after every
// case registered so far; false with error set when a module cannot be loaded.
bool register_callback_benchmarks(std::string& error);

// The figures of this run beside the goals for the audio thread and the display.
void print_realtime_goals(std::FILE* out);

}  // namespace lmsview::bench
