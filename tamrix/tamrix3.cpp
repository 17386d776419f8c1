// tamrix3: the per-sample identification step with the whole model inside the library. All state
// is constant-initialised static data: the arrays start zero and the pointer variables hold their
// addresses as soon as the library is mapped, without any code of ours running at load.
//
// The arrays live under internal, hidden names; w and xbuf are exported aliases of that storage.
// Our own code only ever uses the hidden names, so it binds to our storage at link time: a program
// that defines w, xbuf, c_routine or pn_xorshift itself (and exports them) can shadow the names for
// everybody else, but cannot redirect this library's step to its own arrays or generator. For the
// same reason w_ptr and xbuf_ptr are initialised from the hidden names: their load values are
// relative relocations to our storage, never a lookup of "w" that a program's definition would win.
#define TAMRIX_BUILD
#include "tamrix3.h"

#include "nlms_step.h"

extern "C" {

// Cache-line aligned: the kernels stream over both arrays on every sample.
__attribute__((visibility("hidden"))) alignas(64) constinit float tamrix3_w_storage[tamrix::kTaps] = {};
__attribute__((visibility("hidden"))) alignas(64) constinit float
    tamrix3_xbuf_storage[2 * tamrix::kTaps] = {};

extern float w[tamrix::kTaps] __attribute__((alias("tamrix3_w_storage")));
extern float xbuf[2 * tamrix::kTaps] __attribute__((alias("tamrix3_xbuf_storage")));

constinit float *w_ptr = tamrix3_w_storage;
constinit float *xbuf_ptr = tamrix3_xbuf_storage;

}  // extern "C"

namespace {

constinit tamrix::StepState state = tamrix::kLoadState;

// The one generator function; both exports draw through it.
int32_t draw_sign() { return tamrix::next_sign(state.generator); }

}  // namespace

extern "C" {

void c_routine(float x, float *out, int32_t mode) {
  if (mode == 1) {
    tamrix::reset(tamrix3_xbuf_storage, tamrix3_w_storage, state);
    return;
  }
  tamrix::step(x, draw_sign(), out, tamrix3_xbuf_storage, tamrix3_w_storage, state);
}

int32_t pn_xorshift(void) { return draw_sign(); }

}  // extern "C"
