/* The sample host of the main job: the BLAS routines on real vectors,
 * with the results and the values expected of them, a few VEK routines
 * (traced when kelbridge-trace starts it) and a get and set round trip.
 * It prints PATH before the first call and after, to show the bridge's
 * repair. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kelbridge.h>

#if defined(_WIN32)
#  include <windows.h>
#endif

#define WORD(p) ((kelbridge_word)(p))

/* The process's PATH as the platform keeps it (the C runtime's getenv
 * does not see what SetEnvironmentVariableA writes on Windows). */
static const char* CurrentPath(void) {
#if defined(_WIN32)
  static char path[32768];
  return GetEnvironmentVariableA("PATH", path, sizeof path) > 0 ? path : NULL;
#else
  return getenv("PATH");
#endif
}

static void PrintVector(const char* name, const double* v, int n, const char* end) {
  printf("%s = (", name);
  for (int i = 0; i < n; ++i) printf("%s%g", i ? ", " : "", v[i]);
  printf(")%s", end);
}

static int Check(const char* what, double got, double expected) {
  int ok = fabs(got - expected) < 1e-12;
  printf("  %-28s = %-8g expected %-8g %s\n", what, got, expected, ok ? "ok" : "WRONG");
  return ok;
}

static int CheckVector(const char* what, const double* got, const double* expected, int n) {
  char shown_got[64], shown_expected[64];
  int ok = 1, at = 0, at_expected = 0;
  for (int i = 0; i < n; ++i) {
    ok &= fabs(got[i] - expected[i]) < 1e-12;
    at += snprintf(shown_got + at, sizeof shown_got - (size_t)at, "%s%g%s", i ? ", " : "(", got[i], i + 1 < n ? "" : ")");
    at_expected += snprintf(shown_expected + at_expected, sizeof shown_expected - (size_t)at_expected, "%s%g%s",
                            i ? ", " : "(", expected[i], i + 1 < n ? "" : ")");
  }
  printf("  %-28s = %-8s expected %-8s %s\n", what, shown_got, shown_expected, ok ? "ok" : "WRONG");
  return ok;
}

static int CheckText(const char* what, const char* got, const char* expected) {
  char shown_got[64], shown_expected[64];
  int ok = strcmp(got, expected) == 0;
  snprintf(shown_got, sizeof shown_got, "\"%s\"", got);
  snprintf(shown_expected, sizeof shown_expected, "\"%s\"", expected);
  printf("  %-28s = %-8s expected %-8s %s\n", what, shown_got, shown_expected, ok ? "ok" : "WRONG");
  return ok;
}

int main(void) {
  const char* path = CurrentPath();
  printf("PATH before the first call: %s\n", path ? path : "(none)");
  int n = 3, one = 1;
  double x[] = {1.0, 2.0, 3.0}, y[] = {4.0, -5.0, 6.0}, two = 2.0;
  PrintVector("  x", x, n, ", ");
  PrintVector("y", y, n, "\n");
  int ok = Check("DDOT(x, y)", DDOT(WORD(&n), WORD(x), WORD(&one), WORD(y), WORD(&one)), 12.0);
  path = CurrentPath();
  printf("PATH after it:              %s\n", path ? path : "(none)");
  ok &= Check("DASUM(y)", DASUM(WORD(&n), WORD(y), WORD(&one)), 15.0);
  DAXPY(WORD(&n), WORD(&two), WORD(x), WORD(&one), WORD(y), WORD(&one));
  const double daxpy[] = {6.0, -1.0, 12.0};
  ok &= CheckVector("y after DAXPY(2, x, y)", y, daxpy, n);
  ok &= Check("DASUM(y)", DASUM(WORD(&n), WORD(y), WORD(&one)), 6.0 + 1.0 + 12.0);

  char text[] = "kelbridge  ", upper[12] = {0};
  int length = 11, upper_length = 11, number_length = 5;
  ok &= Check("VEK_STRLEN(\"kelbridge  \")", (double)VEK_STRLEN(WORD(text), WORD(&length)), 9.0);
  VEK_UPPER(WORD(text), WORD(&length), WORD(upper), WORD(&upper_length));
  ok &= CheckText("VEK_UPPER(\"kelbridge  \")", upper, "KELBRIDGE  ");
  ok &= Check("VEK_ATOD(\"-2.75\")", VEK_ATOD(WORD("-2.75"), WORD(&number_length)), -2.75);
  /* The sample's get and set routines keep the INTEGER they are given. */
  int32_t unit = 7, got = 0;
  VEK_SETOPTPBS(WORD(&unit));
  VEK_GETOPTPBS(WORD(&got));
  ok &= Check("VEK_GETOPTPBS after SET 7", (double)got, 7.0);
  return ok ? 0 : 1;
}
