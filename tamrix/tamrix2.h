/*
 * tamrix2: the whole per-sample identification step of the 4000-tap NLMS room model behind one
 * call. The caller owns the delay line and the coefficients and passes them on every call; the
 * library keeps the write index, the power estimate and its 64-bit pseudo-noise generator, one
 * copy per process (one filter per process).
 *
 *   c_routine(x, &out, xbuf, w, 0)   one step: draws the excitation (+-0.1) into out, pushes it
 *                                    into xbuf (8000 floats) and adapts w (4000 floats) so that
 *                                    the model predicts the microphone sample x
 *   c_routine(0, &scratch, xbuf, w, 1)  reset: zeroes xbuf and w and the write index; the
 *                                    generator and the power estimate keep running
 *
 * Any mode other than 1 steps. Nothing is checked and nothing is reported. Calls must come one at
 * a time; a step allocates nothing and waits for nothing, so it may run in an audio callback.
 */
#ifndef TAMRIX2_H
#define TAMRIX2_H

#include <stdint.h>

#if defined(TAMRIX_BUILD)
#define TAMRIX2_API __attribute__((visibility("default")))
#else
#define TAMRIX2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

TAMRIX2_API void c_routine(float x, float *out, float *xbuf, float *w, int32_t mode);

/* The excitation generator alone: +1 or -1. It shares its state with c_routine, so every call
 * takes one value away from the excitation sequence. */
TAMRIX2_API int32_t pn_xorshift(void);

#ifdef __cplusplus
}
#endif

#endif
