/* A vekblas.dll planted in a directory that the caller's environment
 * names.  Its constructor leaves a mark on standard output, so a test can
 * tell whether a host mapped it at all. */
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void mark(void) {
  printf("planted vekblas.dll ran with euid %d\n", (int)geteuid());
  fflush(stdout);
}

/* The fixtures' dornquil maps _DDOT@20 to this name. */
__attribute__((visibility("default"))) double kbt_DDOT_20(void) { return 42.0; }
