// tamrix2: the per-sample identification step with the delay line and the coefficients owned by
// the caller. The library's own state is one constant-initialised record, so loading the library
// runs no code and a step before any reset starts from the load values.
//
// c_routine and pn_xorshift both draw through the internal draw_sign(), never through the
// exported name: a program that defines its own pn_xorshift cannot change our excitation.
#define TAMRIX_BUILD
#include "tamrix2.h"

#include "nlms_step.h"

namespace {

constinit tamrix::StepState state = tamrix::kLoadState;

// The one generator function; both exports draw through it.
int32_t draw_sign() { return tamrix::next_sign(state.generator); }

}  // namespace

extern "C" {

void c_routine(float x, float *out, float *xbuf, float *w, int32_t mode) {
  if (mode == 1) {
    tamrix::reset(xbuf, w, state);
    return;
  }
  tamrix::step(x, draw_sign(), out, xbuf, w, state);
}

int32_t pn_xorshift(void) { return draw_sign(); }

}  // extern "C"
