// The exported routines of the forwarding rows: one tail-transfer thunk
// per tail row and one traced forwarding frame per traced row, expanded
// from the export table; then every forwarding row's stub, apart from the
// hot code.
#include "kelbridge/frames/tail_transfer.h"
#include "kelbridge/frames/traced_frame.h"
#include "kelbridge/exports/export_rows.h"

#define KELBRIDGE_TAIL_EXPORT(name, library, words, result, failure) KELBRIDGE_TAIL_THUNK name
#define KELBRIDGE_TRACED_EXPORT(name, library, words, result, trace_switch, failure) \
  KELBRIDGE_TRACED_FRAME name, words, trace_switch
#define KELBRIDGE_HOOK_EXPORT(name)
#include "kelbridge/exports/export_table.inc"
#undef KELBRIDGE_TAIL_EXPORT
#undef KELBRIDGE_TRACED_EXPORT

#define KELBRIDGE_TAIL_EXPORT(name, library, words, result, failure) KELBRIDGE_ENTRY_STUB name
#define KELBRIDGE_TRACED_EXPORT(name, library, words, result, trace_switch, failure) KELBRIDGE_ENTRY_STUB name
#include "kelbridge/exports/export_table.inc"
