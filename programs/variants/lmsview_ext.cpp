// lmsview_ext: the identification step in the program's own audio callback, with its two
// filter kernels from korbel, which takes array descriptors instead of bare pointers. Each array
// holds one element more than the step uses; the descriptors describe them whole and are fixed
// data from program start.
#include <korbel.h>

#include "identification_step.h"
#include "measurement.h"

namespace {

using lmsview::N;

// Both arrays start on a cache line (common/model.h).
// Delay line of the excitation, each sample stored twice; [2N] unused
alignas(lmsview::kModelAlignment) float xbuf[2 * N + 1];
// The model's coefficients, tap 0 first; [N] unused
alignas(lmsview::kModelAlignment) float w[N + 1];

constinit const korbel_descriptor xbuf_desc = korbel_describe_floats(xbuf);
constinit const korbel_descriptor w_desc = korbel_describe_floats(w);

struct KorbelKernels {
  float* delay_line() { return xbuf; }
  float* coefficients() { return w; }
  float fir(float x, int64_t* index) { return KORBEL_FIR(x, &xbuf_desc, &w_desc, N, index); }
  void lms(float alpha, int64_t index) { KORBEL_LMS(&w_desc, alpha, &xbuf_desc, N, index); }
};

lmsview::IdentificationStep<KorbelKernels> step;

// Called from the audio callback thread, once per frame.
int audio_callback(const void* input, void* output, unsigned long, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags status, void*) {
  step.process(static_cast<const int16_t*>(input), static_cast<int16_t*>(output), status);
  return paContinue;
}

}  // namespace

const lmsview::Program lmsview::program_variant{"lmsview_ext", audio_callback, nullptr};
