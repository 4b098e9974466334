#include "kelbridge/frames/trace.h"

#include "kelbridge/platform/c_runtime.h"

extern "C" {
#define KELBRIDGE_SWITCH(name, initial) constinit unsigned char name = initial;
#include "kelbridge/frames/switches.inc"
#undef KELBRIDGE_SWITCH
}

namespace kelbridge {

// A line does not know whether it stands before or after its call: the
// shared toggle gives its label, and every written line flips it.  The
// line goes out in one printf, so lines of two threads never mix.  It is
// left to the stream's buffering unless traceFlushLines asks for one flush
// of the bridge's own standard output right after it.
[[gnu::cold, gnu::noinline]] void WriteTraceLine(const char* decorated_name) {
  std::atomic_ref<unsigned char> toggle(traceEnterNext);
  const char* label = toggle.load(std::memory_order_relaxed) != 0 ? "Enter" : "Exit";
  KELBRIDGE_PRINTF("%s %s\n", label, decorated_name);
  if (FlagIsSet(traceFlushLines)) std::fflush(stdout);
  toggle.store(toggle.load(std::memory_order_relaxed) != 0 ? 0 : 1, std::memory_order_relaxed);
}

}  // namespace kelbridge
