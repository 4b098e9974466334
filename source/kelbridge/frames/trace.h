// The call trace: Enter/Exit lines on standard output around the calls of
// the two traced families.  The switches are plain bytes under their own
// unmangled names so that a debugger can find and set them; the bridge
// itself only ever reads them, and tells tools where they lie through the
// switch description in its image (switch_description.S).
// traceFlushLines is a switch of the same kind for the lines' buffering:
// while it is on, each line is flushed as it is written, so that it stands
// between the host's own lines even when the host writes through another
// runtime or dies before exiting.
#pragma once

#include <atomic>
#include <cstdint>

// The switches of switches.inc, each one byte.
extern "C" {
#define KELBRIDGE_SWITCH(name, initial) extern unsigned char name;
#include "kelbridge/frames/switches.inc"
#undef KELBRIDGE_SWITCH
// The name of the trace buffer a tool collects the lines from, or empty.
extern char traceBufferName[];
// The lines the bridge could not hand over to the buffer named.
extern std::uint64_t traceLinesDropped;
}

namespace kelbridge {

// Every access to a flag is a single-byte atomic one: a debugger or another
// thread may change any of them at any moment.
inline bool FlagIsSet(unsigned char& flag) {
  return std::atomic_ref<unsigned char>(flag).load(std::memory_order_relaxed) != 0;
}

// Where a trace line stands: before or after the forwarded call, or after
// a call that reached no routine (its library could not be loaded, or the
// routine was not found).
enum class TracePoint : unsigned char { before, after, after_no_library, after_no_routine };

// `stack` and `binding` are for a collecting tool: the host's stack
// pointer as it called the export, the same at both points of one call,
// and at a before point the nanoseconds its row spent binding just
// before the call (else 0).
void WriteTraceLine(const char* decorated_name, TracePoint point, std::uintptr_t stack, std::uint64_t binding);

// One trace point.  With the family's switch off it costs a byte test.
inline void TraceCall(unsigned char& family_switch, const char* decorated_name, TracePoint point, std::uintptr_t stack,
                      std::uint64_t binding = 0) {
  if (FlagIsSet(family_switch)) [[unlikely]] WriteTraceLine(decorated_name, point, stack, binding);
}

}  // namespace kelbridge
