// lmsview_step3: the identification step and the whole model inside tamrix3. The program
// finds the coefficients through the library's exported pointer w_ptr, read afresh on every
// refresh. This file is compiled as position-independent library code so that w_ptr is read
// through the GOT: a PIE's direct read would copy the variable into the program at load time
// and see that copy instead of the library's variable.
#include <tamrix3.h>

#include "measurement.h"
#include "routine_frame.h"

namespace {

void step(float x, float* o) { c_routine(x, o, 0); }
const float* coefficients() { return w_ptr; }

// Called from the main thread before the stream starts.
void reset_model() {
  float scratch = 0.0f;
  c_routine(0.0f, &scratch, 1);
}

}  // namespace

const lmsview::Program lmsview::program_variant{
    "lmsview_step3", lmsview::routine_callback<step, coefficients>, reset_model};
