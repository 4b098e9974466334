/* A small host: calls DDOT and DASUM through kelbridge, the way an
 * application linked against the bridge does. */
#include <stdio.h>

#include <kelbridge.h>

#define WORD(p) ((kelbridge_word)(p))

int main(void) {
  int n = 3, one = 1;
  double x[] = {1.0, 2.0, 3.0};
  double y[] = {4.0, -5.0, 6.0};
  double dot = DDOT(WORD(&n), WORD(x), WORD(&one), WORD(y), WORD(&one));
  double asum = DASUM(WORD(&n), WORD(y), WORD(&one));
  printf("DDOT = %g\n", dot);
  printf("DASUM = %g\n", asum);
  return dot == 12.0 && asum == 15.0 ? 0 : 1;
}
