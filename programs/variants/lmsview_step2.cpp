// lmsview_step2: the identification step inside tamrix2. The program holds the delay line and
// the coefficients and hands them over on every call; the library keeps the write index, the
// power estimate and its 64-bit excitation generator.
#include <tamrix2.h>

#include "measurement.h"
#include "routine_frame.h"

namespace {

using lmsview::N;

// Both arrays start on a cache line (common/model.h).
// Delay line of the excitation, each sample stored twice
alignas(lmsview::kModelAlignment) float xbuf[2 * N];
// The model's coefficients, tap 0 first
alignas(lmsview::kModelAlignment) float w[N];

void step(float x, float* o) { c_routine(x, o, xbuf, w, 0); }
const float* coefficients() { return w; }

// Called from the main thread before the stream starts.
void reset_model() {
  float scratch = 0.0f;
  c_routine(0.0f, &scratch, xbuf, w, 1);
}

}  // namespace

const lmsview::Program lmsview::program_variant{
    "lmsview_step2", lmsview::routine_callback<step, coefficients>, reset_model};
