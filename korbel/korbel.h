/*
 * korbel: the adaptive FIR/LMS kernels with their arrays passed as array descriptors instead of
 * bare pointers. Both kernels do exactly what vexel_fir and vexel_lms do (doubled delay line of
 * 2N floats, write index counting down, N coefficients), on the storage each descriptor names.
 *
 * korbel reads only the storage word of a descriptor and checks no field against N: a descriptor
 * that describes fewer than 2N (delay line) or N (coefficients) floats is a programming error of
 * the caller, and, like every kernel of this system, korbel has no way to report one. The caller's
 * descriptors are fixed data built with korbel_describe_floats(), so they cannot drift at run time.
 */
#ifndef KORBEL_H
#define KORBEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(KORBEL_BUILD)
#define KORBEL_API __attribute__((visibility("default")))
#else
#define KORBEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptor of a one-dimensional array: eight 64-bit words. */
typedef struct korbel_descriptor {
  void *origin;           /* address of the element with index 0 */
  void *storage;          /* address of the first stored element (element lower_bound) */
  int64_t size;           /* bytes of storage: element_count * element_length */
  int64_t element_length; /* bytes per element */
  int64_t rank;           /* number of dimensions: 1 */
  int64_t element_count;  /* upper_bound - lower_bound + 1 */
  int64_t lower_bound;    /* index of the first stored element */
  int64_t upper_bound;    /* index of the last stored element */
} korbel_descriptor;

/* y = vexel_fir(x, storage of xbuf, storage of w, n, index): pushes x, returns the filter output
 * and moves *index one position down. */
KORBEL_API float KORBEL_FIR(float x, const korbel_descriptor *xbuf, const korbel_descriptor *w,
                            int64_t n, int64_t *index);

/* vexel_lms(storage of w, alpha, storage of xbuf, n, index): adds alpha times the window the last
 * KORBEL_FIR used to the coefficients, in place. */
KORBEL_API void KORBEL_LMS(const korbel_descriptor *w, float alpha, const korbel_descriptor *xbuf,
                           int64_t n, int64_t index);

#ifdef __cplusplus
}

/* Descriptor of count floats from first, indices 0..count-1. A constant expression for a static
 * array, so descriptors can be constant-initialised data next to the arrays they describe:
 *   constinit const korbel_descriptor w_desc = korbel_describe_floats(w, 4001); */
constexpr korbel_descriptor korbel_describe_floats(float *first, int64_t count) {
  return korbel_descriptor{first,
                           first,
                           count * static_cast<int64_t>(sizeof(float)),
                           static_cast<int64_t>(sizeof(float)),
                           1,
                           count,
                           0,
                           count - 1};
}

/* The same for a whole array, its length taken from its type. */
template <size_t Count>
constexpr korbel_descriptor korbel_describe_floats(float (&array)[Count]) {
  return korbel_describe_floats(array, static_cast<int64_t>(Count));
}
#endif

#endif
