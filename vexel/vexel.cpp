// vexel: adaptive FIR/LMS kernels on a doubled delay line, level-1 vector wrappers and a
// direct-form cross-correlation, each a single call into OpenBLAS's CBLAS interface.
//
// The delay line stores every sample twice (at p and p + N) and its write index counts down,
// so the window of the N newest samples is one contiguous run in tap order. The filter output
// is then a plain dot product and the LMS update a plain axpy, with no wrap-around per element
// and no copy: the price is N extra floats and a second store per push.
//
// Lengths cross our interface as int64 and are handed to BLAS as its own integer type; every
// length this system uses fits in 32 bits. Index arithmetic is on int64 with C++'s truncating
// remainder; within the preconditions every dividend is non-negative.
//
// No state, no checks, no allocation: these run inside the audio callback.
#define VEXEL_BUILD
#include "vexel.h"

#include <cblas.h>

namespace {

// BLAS treats a length of zero or less as empty. Narrowing a negative int64 to a 32-bit blasint
// could keep only its low bits and turn it positive, so non-positive lengths go over as 0.
blasint blas_len(int64_t n) { return n > 0 ? static_cast<blasint>(n) : 0; }

// Stores x at the write position and its mirror; returns the position it used.
inline int64_t push(float x, float *xbuf, int64_t n, int64_t *index) {
  const int64_t i = *index;
  xbuf[i] = x;
  xbuf[i + n] = x;
  return i;
}

inline int64_t next_index(int64_t i, int64_t n) { return (i + n - 1) % n; }

}  // namespace

extern "C" {

float vexel_fir(float x, float *xbuf, const float *w, int64_t n, int64_t *index) {
  const int64_t i = push(x, xbuf, n, index);
  // The window that begins with the sample just stored, newest first.
  const float y = cblas_sdot(blas_len(n), xbuf + i, 1, w, 1);
  *index = next_index(i, n);
  return y;
}

void vexel_lms(float *w, float alpha, const float *xbuf, int64_t n, int64_t index) {
  // The index as the last push left it points one below the newest sample.
  const int64_t s = (index + 1) % n;
  cblas_saxpy(blas_len(n), alpha, xbuf + s, 1, w, 1);
}

void vexel_put_lms_buf(float x, float *xbuf, int64_t n, int64_t *index) {
  const int64_t i = push(x, xbuf, n, index);
  *index = next_index(i, n);
}

float vexel_get_fir_lms_buf(const float *xbuf, int64_t k, int64_t n, int64_t index) {
  return xbuf[(index + n + k + 1) % n];
}

void vexel_sscal(int64_t n, float alpha, float *x) { cblas_sscal(blas_len(n), alpha, x, 1); }

float vexel_sasum(int64_t n, const float *x) { return cblas_sasum(blas_len(n), x, 1); }

float vexel_snrm2(int64_t n, const float *x) { return cblas_snrm2(blas_len(n), x, 1); }

void vexel_scopy(int64_t n, const float *x, float *y) { cblas_scopy(blas_len(n), x, 1, y, 1); }

void vexel_saxpy(int64_t n, float alpha, const float *x, float *y) {
  cblas_saxpy(blas_len(n), alpha, x, 1, y, 1);
}

float vexel_sdot(int64_t n, const float *x, const float *y) {
  return cblas_sdot(blas_len(n), x, 1, y, 1);
}

int32_t vexel_get_num_procs(void) { return openblas_get_num_procs(); }

int32_t vexel_get_num_threads(void) { return openblas_get_num_threads(); }

void vexel_set_num_threads(int32_t count) { openblas_set_num_threads(count); }

void vexel_cor(const float *a, const float *b, float *out, int64_t n, int64_t maxlag) {
  // Lag by lag, one dot product each; a non-positive length yields 0 by BLAS's definition.
  for (int64_t j = 0; j <= maxlag; ++j) {
    out[j] = cblas_sdot(blas_len(n - j), a, 1, b + j, 1);
  }
}

}  // extern "C"
