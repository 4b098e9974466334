// One traced forwarding frame per row of the VEK routine and get and set
// tables.
#include "kelbridge/binding/traced_frame.h"

#define KELBRIDGE_ROW(name, words, result, message) KELBRIDGE_TRACED_FRAME name, words, traceVekCalls
#include "kelbridge/exports/vek_routines.inc"
#undef KELBRIDGE_ROW
#define KELBRIDGE_ROW(name, words, result, message) KELBRIDGE_TRACED_FRAME name, words, traceGetSetCalls
#include "kelbridge/exports/get_set.inc"
