// A program's audio callback as a loadable module, so that one benchmark process can drive all
// four programs. Their files cannot share one executable: each defines lmsview::program_variant,
// and the two routine libraries export the same c_routine. Each module holds one program file, its
// own copy of the display handshake and nothing else, exports only kCallbackModuleEntry, and is
// loaded with a symbol scope of its own, in which it binds to its own routine library.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "measurement.h"

namespace lmsview::bench {

// What the benchmark reaches inside a module: the program and its display handshake.
struct CallbackModule {
  const Program* program;
  std::atomic<int64_t>* disp_lock;
  const float* w_disp;
  const int64_t* cb_count;
};

inline constexpr char kCallbackModuleEntry[] = "lmsview_bench_callback_module";
using CallbackModuleEntry = const CallbackModule* (*)();

// Loads the module of the program variant ("blas", "ext", "step2", "step3") from the library
// directory beside the executable and returns its entry's record, or null with error set.
const CallbackModule* load_callback_module(const std::string& variant, std::string& error);

}  // namespace lmsview::bench
