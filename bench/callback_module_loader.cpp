#include <dlfcn.h>

#include "callback_module.h"

namespace lmsview::bench {

const CallbackModule* load_callback_module(const std::string& variant, std::string& error) {
  // Found through the executable's run path (the library directory beside it). RTLD_LOCAL keeps
  // each module's routine library out of the global scope, so the next module's c_routine cannot
  // bind to it. The modules stay loaded for the life of the process.
  const std::string file = "lmsview_bench_" + variant + ".so";
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = dlerror();
    return nullptr;
  }
  const auto entry = reinterpret_cast<CallbackModuleEntry>(dlsym(handle, kCallbackModuleEntry));
  if (entry == nullptr) {
    error = file + ": no " + kCallbackModuleEntry;
    return nullptr;
  }
  return entry();
}

}  // namespace lmsview::bench
