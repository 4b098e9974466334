#include "kelbridge/exports/traced_rows.h"

#define KELBRIDGE_ROW(name, words, result, message) \
  KELBRIDGE_TRACED_ROW(name, words, result, message, traceVekCalls)
#include "kelbridge/exports/vek_routines.inc"
#undef KELBRIDGE_ROW

// The debugger hook: the breakpoint instruction stands in this routine
// itself, so a debugger stops here and can simply continue.
extern "C" void VEK_EXITCOCKUP(void) {
  if (kelbridge::FlagIsSet(breakOnExitCockup)) __asm__ volatile("int3");
}
