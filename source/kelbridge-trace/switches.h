// The bytes of the bridge that kelbridge-trace may write, as the bridge's
// switch description names them.
#pragma once

#include "kelbridge-description/description.h"

namespace kelbridge::trace_tool {

using description::kSwitchCount;
using description::kSwitchNames;

enum : int {
  kVek = description::k_traceVekCalls,
  kGetSet = description::k_traceGetSetCalls,
  kEnterNext = description::k_traceEnterNext,
  kBreak = description::k_breakOnExitCockup,
  kFlush = description::k_traceFlushLines,
  kTimestamps = description::k_traceTimestamps,
};

using description::kBufferName;
using description::kBufferNameSize;

}  // namespace kelbridge::trace_tool
