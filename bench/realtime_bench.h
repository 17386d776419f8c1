// The work of the audio thread and of one display pass, set against the goals: registered at run
// time, because the programs' callbacks come from modules loaded then (callback_module.h).
#pragma once

#include <cstdio>
#include <string>

namespace lmsview::bench {

// Loads the four callback modules and registers the cases; false with error set when a module
// cannot be loaded.
bool register_realtime_benchmarks(std::string& error);

// The figures of this run beside their goals.
void print_realtime_goals(std::FILE* out);

}  // namespace lmsview::bench
