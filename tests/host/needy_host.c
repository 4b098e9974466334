/* A host that needs a runtime library of its own, kbtdep.dll, besides the
 * bridge, and is built with no way to find it, as a host whose compiler's
 * runtime was left behind.  It is never run: the probe reads it. */
#include <kelbridge.h>

int kbt_dependency(void);

int main(void) {
  int n = 0, one = 1;
  double x = 0.0;
  return kbt_dependency() + (int)DASUM((kelbridge_word)&n, (kelbridge_word)&x, (kelbridge_word)&one);
}
