// The one exported name of a callback module (callback_module.h), built into every module
// beside the program's own file.
#include "callback_module.h"
#include "display_share.h"

extern "C" __attribute__((visibility("default"))) const lmsview::bench::CallbackModule*
lmsview_bench_callback_module() {
  static const lmsview::bench::CallbackModule module{
      &lmsview::program_variant, &lmsview::disp_lock, lmsview::w_disp, &lmsview::cb_count};
  return &module;
}
