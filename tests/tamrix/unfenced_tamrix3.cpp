// tamrix3 as it reads when written the straightforward way: the step uses the exported arrays and
// draws through the exported pn_xorshift, and the pointer variables are initialised from the
// exported names. Every one of those references is resolved by the dynamic linker and can be taken
// over by a program that defines the same names. Built only to show that the interposition test
// tells this apart from the real library.
#include <tamrix3.h>

#include "nlms_step.h"

namespace {
tamrix::StepState state = tamrix::kLoadState;
}

extern "C" {

float w[tamrix::kTaps];
float xbuf[2 * tamrix::kTaps];
float *w_ptr = w;
float *xbuf_ptr = xbuf;

int32_t pn_xorshift(void) { return tamrix::next_sign(state.generator); }

void c_routine(float x, float *out, int32_t mode) {
  if (mode == 1) {
    tamrix::reset(xbuf, w, state);
    return;
  }
  tamrix::step(x, pn_xorshift(), out, xbuf, w, state);
}

}  // extern "C"
