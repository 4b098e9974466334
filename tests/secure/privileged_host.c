/* A host of the tests' own, made set-user-ID by the test: one DDOT
 * through the bridge, and the result printed. */
#include <stdio.h>

#include <kelbridge.h>

#define WORD(p) ((kelbridge_word)(p))

int main(void) {
  int n = 1, one = 1;
  double x[] = {2.0}, y[] = {3.0};
  printf("DDOT = %g\n", DDOT(WORD(&n), WORD(x), WORD(&one), WORD(y), WORD(&one)));
  return 0;
}
