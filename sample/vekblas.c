/* The BLAS library of the bundled sample installation.  Its routines carry
 * the names that the sample's dornquil maps the bridge's decorated names
 * to.  On Linux they hand over to the system's reference BLAS; on Windows,
 * where no BLAS package is at hand, they are written out here. */
#include "sample_export.h"

#if defined(KELBRIDGE_SAMPLE_SYSTEM_BLAS)
/* Fortran entry points: the trailing underscore is the usual symbol naming on Linux, and every
   argument goes by address, counts and strides included. That matches the pointers the exported
   routines receive, so they pass them on unchanged. */
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
double dasum_(const int* n, const double* x, const int* incx);
void dscal_(const int* n, const double* a, double* x, const int* incx);
void daxpy_(const int* n, const double* a, const double* x, const int* incx, double* y, const int* incy);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void dswap_(const int* n, double* x, const int* incx, double* y, const int* incy);

/* The number has to agree with the decorated name the bridge asks for: "_DDOT@20" maps to
   kbt_DDOT_20. It counts four bytes an argument, so five arguments give 20 and DASUM's three give
   12. A different number here would export a name that no lookup finds. */
SAMPLE_EXPORT double SAMPLE_ROUTINE(DDOT, 20)(const int* n, const double* x, const int* incx, const double* y, const int* incy) {
  return ddot_(n, x, incx, y, incy);
}
SAMPLE_EXPORT double SAMPLE_ROUTINE(DASUM, 12)(const int* n, const double* x, const int* incx) { return dasum_(n, x, incx); }
SAMPLE_EXPORT void SAMPLE_ROUTINE(DSCAL, 16)(const int* n, const double* a, double* x, const int* incx) { dscal_(n, a, x, incx); }
SAMPLE_EXPORT void SAMPLE_ROUTINE(DAXPY, 24)(const int* n, const double* a, const double* x, const int* incx, double* y,
                             const int* incy) {
  daxpy_(n, a, x, incx, y, incy);
}
SAMPLE_EXPORT void SAMPLE_ROUTINE(DCOPY, 20)(const int* n, const double* x, const int* incx, double* y, const int* incy) {
  dcopy_(n, x, incx, y, incy);
}
SAMPLE_EXPORT void SAMPLE_ROUTINE(DSWAP, 20)(const int* n, double* x, const int* incx, double* y, const int* incy) {
  dswap_(n, x, incx, y, incy);
}
#else
/* Positive strides only: enough for a sample. */
SAMPLE_EXPORT double SAMPLE_ROUTINE(DDOT, 20)(const int* n, const double* x, const int* incx, const double* y, const int* incy) {
  double sum = 0.0;
  /* A count of zero or less skips the loop and gives 0. With x = (1, 2, 3), y = (4, -5, 6) and
     strides of 1 the sum is 4 - 10 + 18 = 12, the value the sample host expects. */
  for (int i = 0; i < *n; ++i) sum += x[i * *incx] * y[i * *incy];
  return sum;
}
SAMPLE_EXPORT double SAMPLE_ROUTINE(DASUM, 12)(const int* n, const double* x, const int* incx) {
  double sum = 0.0;
  /* Adds magnitudes without needing the math library: (4, -5, 6) gives 4 + 5 + 6 = 15. */
  for (int i = 0; i < *n; ++i) sum += x[i * *incx] < 0 ? -x[i * *incx] : x[i * *incx];
  return sum;
}
SAMPLE_EXPORT void SAMPLE_ROUTINE(DSCAL, 16)(const int* n, const double* a, double* x, const int* incx) {
  for (int i = 0; i < *n; ++i) x[i * *incx] *= *a;
}
SAMPLE_EXPORT void SAMPLE_ROUTINE(DAXPY, 24)(const int* n, const double* a, const double* x, const int* incx, double* y,
                             const int* incy) {
  /* Updates y in place, so a later call sees the new values: a = 2 with x = (1, 2, 3) turns y =
     (4, -5, 6) into (6, -1, 12), whose DASUM is 19. */
  for (int i = 0; i < *n; ++i) y[i * *incy] += *a * x[i * *incx];
}
SAMPLE_EXPORT void SAMPLE_ROUTINE(DCOPY, 20)(const int* n, const double* x, const int* incx, double* y, const int* incy) {
  for (int i = 0; i < *n; ++i) y[i * *incy] = x[i * *incx];
}
SAMPLE_EXPORT void SAMPLE_ROUTINE(DSWAP, 20)(const int* n, double* x, const int* incx, double* y, const int* incy) {
  for (int i = 0; i < *n; ++i) {
    /* The old x element must be kept before the next line overwrites it, or both vectors would end
       up with y's value. */
    double t = x[i * *incx];
    x[i * *incx] = y[i * *incy];
    y[i * *incy] = t;
  }
}
#endif
