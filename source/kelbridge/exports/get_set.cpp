/*
 * Expands the get_set rows into entry slots and cold paths switched by traceGetSetCalls.
 */
#include "kelbridge/exports/traced_rows.h"

#define KELBRIDGE_ROW(name, words, result, message) \
  KELBRIDGE_TRACED_ROW(name, words, result, message, traceGetSetCalls)
#include "kelbridge/exports/get_set.inc"
#undef KELBRIDGE_ROW
