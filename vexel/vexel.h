/*
 * vexel: single-precision vector kernels over BLAS (OpenBLAS, CBLAS interface).
 *
 * The adaptive-filter kernels run an N-tap FIR model on a doubled delay line:
 *   xbuf  2N floats; every pushed sample is stored at p and at p + N, so the N newest samples
 *         always lie contiguous, newest first, from xbuf[(index + 1) % N] onwards;
 *   index the write position, counting down from 0 to N-1 and wrapping;
 *   w     N floats; w[k] weights the sample k pushes older than the newest.
 * One NLMS step is  y = vexel_fir(x, ...);  alpha = mu * (d - y) / power;
 *                   vexel_lms(w, alpha, ..., index)  with the index vexel_fir left.
 *
 * The library holds no state and checks no argument: N >= 1, index in 0..N-1, arrays of the
 * stated lengths that do not overlap are the caller's to keep. All strides are 1.
 */
#ifndef VEXEL_H
#define VEXEL_H

#include <stdint.h>

#if defined(VEXEL_BUILD)
#define VEXEL_API __attribute__((visibility("default")))
#else
#define VEXEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Adaptive filter kernels on the doubled delay line. */
VEXEL_API float vexel_fir(float x, float *xbuf, const float *w, int64_t n, int64_t *index);
VEXEL_API void vexel_lms(float *w, float alpha, const float *xbuf, int64_t n, int64_t index);
VEXEL_API void vexel_put_lms_buf(float x, float *xbuf, int64_t n, int64_t *index);
VEXEL_API float vexel_get_fir_lms_buf(const float *xbuf, int64_t k, int64_t n, int64_t index);

/* Level-1 wrappers with unit strides. */
VEXEL_API void vexel_sscal(int64_t n, float alpha, float *x);
VEXEL_API float vexel_sasum(int64_t n, const float *x);
VEXEL_API float vexel_snrm2(int64_t n, const float *x);
VEXEL_API void vexel_scopy(int64_t n, const float *x, float *y);
VEXEL_API void vexel_saxpy(int64_t n, float alpha, const float *x, float *y);
VEXEL_API float vexel_sdot(int64_t n, const float *x, const float *y);

/* BLAS thread control; the setting holds for the whole process. */
VEXEL_API int32_t vexel_get_num_procs(void);
VEXEL_API int32_t vexel_get_num_threads(void);
VEXEL_API void vexel_set_num_threads(int32_t count);

/* Unnormalised cross-correlation: out[j] = sum_i a[i] * b[i + j], j = 0..maxlag. */
VEXEL_API void vexel_cor(const float *a, const float *b, float *out, int64_t n, int64_t maxlag);

#ifdef __cplusplus
}
#endif

#endif
