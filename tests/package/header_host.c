/* A C99 host of the installed header: it compiles without a warning and
 * links every routine against the installed library. */
#include <kelbridge.h>

#include <stddef.h>

typedef void (*any_routine)(void);

#define GOLDEN(name, decorated, words, bytes, family, result, text) (any_routine)&name,
#define GOLDEN_HOOK(name) (any_routine)&name,
static const any_routine routines[] = {
#include "exports.inc"
};
#undef GOLDEN
#undef GOLDEN_HOOK

int main(void) {
  size_t i;
  for (i = 0; i < sizeof routines / sizeof routines[0]; ++i) {
    if (routines[i] == NULL) return 1;
  }
  return 0;
}
