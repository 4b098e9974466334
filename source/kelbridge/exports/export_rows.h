/* Each row of export_table.inc dispatched by its frame to the includer's
 * macro of that kind:
 *   KELBRIDGE_TAIL_EXPORT(export, library, words, result, failure)
 *   KELBRIDGE_TRACED_EXPORT(export, library, words, result, trace switch, failure)
 *   KELBRIDGE_HOOK_EXPORT(export)
 * Plain preprocessor, for C, C++ and assembler alike. */
#ifndef KELBRIDGE_EXPORTS_EXPORT_ROWS_H
#define KELBRIDGE_EXPORTS_EXPORT_ROWS_H

#define KELBRIDGE_EXPORT(name, library, words, result, frame, failure) \
  KELBRIDGE_FRAME_##frame(name, library, words, result, failure)
#define KELBRIDGE_FRAME_tail(name, library, words, result, failure) \
  KELBRIDGE_TAIL_EXPORT(name, library, words, result, failure)
#define KELBRIDGE_FRAME_traceVekCalls(name, library, words, result, failure) \
  KELBRIDGE_TRACED_EXPORT(name, library, words, result, traceVekCalls, failure)
#define KELBRIDGE_FRAME_traceGetSetCalls(name, library, words, result, failure) \
  KELBRIDGE_TRACED_EXPORT(name, library, words, result, traceGetSetCalls, failure)
#define KELBRIDGE_FRAME_hook(name, library, words, result, failure) KELBRIDGE_HOOK_EXPORT(name)

#endif
