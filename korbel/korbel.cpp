// korbel: vexel's adaptive FIR/LMS kernels behind an array-descriptor interface. Each call takes
// the storage address out of the descriptors and hands it to vexel; nothing is copied, so the
// caller sees the delay line, the index and the coefficients exactly as vexel leaves them.
// No state, no checks, no allocation: these run inside the audio callback.
#define KORBEL_BUILD
#include "korbel.h"

#include "vexel.h"

namespace {

float *floats_of(const korbel_descriptor *d) { return static_cast<float *>(d->storage); }

}  // namespace

extern "C" {

float KORBEL_FIR(float x, const korbel_descriptor *xbuf, const korbel_descriptor *w, int64_t n,
                 int64_t *index) {
  return vexel_fir(x, floats_of(xbuf), floats_of(w), n, index);
}

void KORBEL_LMS(const korbel_descriptor *w, float alpha, const korbel_descriptor *xbuf, int64_t n,
                int64_t index) {
  vexel_lms(floats_of(w), alpha, floats_of(xbuf), n, index);
}

}  // extern "C"
