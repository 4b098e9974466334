// Every row of the export table expanded into its entry slot and, for a
// traced row, the cold paths its frame jumps to; the exported routines
// themselves are the thunks and frames of frames.S, and the hook.  Each
// slot starts out holding its row's stub (frames.S), by the stub's C name.
#include "kelbridge/frames/forwarding.h"
#include "kelbridge/frames/trace.h"
#include "kelbridge/frames/trace_buffer.h"
#include "kelbridge/exports/declarations.h"
#include "kelbridge/exports/export_rows.h"
#include "kelbridge/exports/names.h"

#define KELBRIDGE_PARAM(i) kelbridge_word w##i
#define KELBRIDGE_ARG(i) w##i
// `first`, then the words of a list that may be empty.
#define KELBRIDGE_PREPEND(first, ...) first __VA_OPT__(, ) __VA_ARGS__

// A row's stub, declared as what it is to C++: an address to start from.
#define KELBRIDGE_STUB(name) [[gnu::visibility("hidden")]] extern char kelbridge_stub_##name[];

// A tail row: its slot, found by its thunk by the slot's C name.
#define KELBRIDGE_TAIL_EXPORT(name, library, words, result, failure) \
  KELBRIDGE_STUB(name)                                               \
  KELBRIDGE_DEFINE_ENTRY(kelbridge_entry_##name, name, words, library, failure, kelbridge_stub_##name)

// A traced row: its slot and the cold paths, by the C names its frame
// jumps to.
#define KELBRIDGE_TRACED_EXPORT(name, library, words, result, trace_switch, failure)                 \
  KELBRIDGE_STUB(name)                                                                               \
  KELBRIDGE_DEFINE_ENTRY(kelbridge_entry_##name, name, words, library, failure, kelbridge_stub_##name) \
  [[gnu::cold]] kelbridge_##result kelbridge_traced_##name(KELBRIDGE_SEQ_##words(KELBRIDGE_PARAM, void)) { \
    return ::kelbridge::ForwardTraced<kelbridge_##result, kelbridge_entry_##name, trace_switch,       \
                                      name##_decorated>(                                             \
        KELBRIDGE_PREPEND(KELBRIDGE_CALLERS_STACK(), KELBRIDGE_SEQ_##words(KELBRIDGE_ARG, )));          \
  }                                                                                                  \
  static_assert(sizeof(name##_decorated.data) - 1 <= ::kelbridge::trace_buffer::kTextSize);          \
  [[gnu::cold]] void kelbridge_exit_##name() {                                                     \
    ::kelbridge::WriteTraceLine(name##_decorated.data, ::kelbridge::TracePoint::after,               \
                                KELBRIDGE_CALLERS_STACK(), 0);                                       \
  }

// The debugger hook: the breakpoint instruction stands in this routine
// itself, so a debugger stops here and can simply continue.
#define KELBRIDGE_HOOK_EXPORT(name) \
  KELBRIDGE_API void name(void) {   \
    if (::kelbridge::FlagIsSet(breakOnExitCockup)) __asm__ volatile("int3"); \
  }

namespace kelbridge::exports {
extern "C" {
#include "kelbridge/exports/export_table.inc"
}
}  // namespace kelbridge::exports
