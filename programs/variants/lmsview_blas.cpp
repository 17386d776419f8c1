// lmsview_blas: the identification step in the program's own audio callback, over the vexel
// kernels. The program holds the whole model.
#include <vexel.h>

#include "identification_step.h"
#include "measurement.h"

namespace {

using lmsview::N;

// Both arrays start on a cache line (common/model.h).
// Delay line of the excitation, each sample stored twice
alignas(lmsview::kModelAlignment) float xbuf[2 * N];
// The model's coefficients, tap 0 first
alignas(lmsview::kModelAlignment) float w[N];

struct VexelKernels {
  float* delay_line() { return xbuf; }
  float* coefficients() { return w; }
  float fir(float x, int64_t* index) { return vexel_fir(x, xbuf, w, N, index); }
  void lms(float alpha, int64_t index) { vexel_lms(w, alpha, xbuf, N, index); }
};

lmsview::IdentificationStep<VexelKernels> step;

// Called from the audio callback thread, once per frame.
int audio_callback(const void* input, void* output, unsigned long, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags status, void*) {
  step.process(static_cast<const int16_t*>(input), static_cast<int16_t*>(output), status);
  return paContinue;
}

}  // namespace

const lmsview::Program lmsview::program_variant{"lmsview_blas", audio_callback, nullptr};
