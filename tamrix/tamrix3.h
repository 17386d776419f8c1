/*
 * tamrix3: the per-sample identification step of the 4000-tap NLMS room model with the whole
 * model inside the library: delay line, coefficients, write index, power estimate and the 64-bit
 * pseudo-noise generator, one copy per process (one filter per process).
 *
 *   c_routine(x, &out, 0)        one step: draws the excitation (+-0.1) into out and adapts w so
 *                                that the model predicts the microphone sample x
 *   c_routine(0, &scratch, 1)    reset: zeroes xbuf and w and the write index; the generator and
 *                                the power estimate keep running
 *
 * The coefficients are readable as data: w itself, or w_ptr, which holds &w[0] from load on.
 * The library never reads w_ptr or xbuf_ptr and always works on its own arrays, whatever a caller
 * stores in the pointers or defines under the same names.
 *
 * A program that reads these variables directly should be compiled as position-independent code
 * (-fPIC), so that it reaches them through the GOT: a PIE's direct access makes the linker copy the
 * variable into the program at load time, and a copy of w or xbuf would never see a step.
 */
#ifndef TAMRIX3_H
#define TAMRIX3_H

#include <stdint.h>

#if defined(TAMRIX_BUILD)
#define TAMRIX3_API __attribute__((visibility("default")))
#else
#define TAMRIX3_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

TAMRIX3_API void c_routine(float x, float *out, int32_t mode);

/* The excitation generator alone: +1 or -1. It shares its state with c_routine, so every call
 * takes one value away from the excitation sequence. */
TAMRIX3_API int32_t pn_xorshift(void);

/* The sizes are the programs' model (N = 4000 taps): tamrix3.cpp defines these arrays from that
 * one constant, so the compiler refuses a header that disagrees. */
TAMRIX3_API extern float w[4000];    /* coefficients, tap 0 first */
TAMRIX3_API extern float xbuf[8000]; /* delay line, every sample stored twice */
TAMRIX3_API extern float *w_ptr;     /* &w[0] from load on; never read by the library */
TAMRIX3_API extern float *xbuf_ptr;  /* &xbuf[0] from load on; never read by the library */

#ifdef __cplusplus
}
#endif

#endif
