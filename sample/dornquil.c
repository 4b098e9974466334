/* The sample installation's runtime support library: maps a decorated
 * entry name to the name its libraries export it under (sample_export.h
 * gives the rule).  The text is the calling
 * thread's, good until its next mapping. */
#include "sample_export.h"

static _Thread_local char mapped[96];

SAMPLE_EXPORT const char* cf_DllFcn(const char* decorated) {
  unsigned out = 0;
  for (const char* c = SAMPLE_ROUTINE_PREFIX; *c != '\0'; ++c) mapped[out++] = *c;
  for (const char* c = decorated + 1; *c != '\0' && out + 1 < sizeof mapped; ++c) mapped[out++] = *c == '@' ? '_' : *c;
  mapped[out] = '\0';
  return mapped;
}
