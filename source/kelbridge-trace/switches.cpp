/*
 * Finds where each trace switch lies by looking its name up in a symbol file, which the path
 * overload first reads and loads.
 */
#include "switches.h"

#include "kelbridge-symbols/symbols.h"

namespace kelbridge::trace_tool {

const char* const kSwitchNames[kSwitchCount] = {"traceVekCalls", "traceGetSetCalls", "traceEnterNext",
                                                "breakOnExitCockup", "traceFlushLines"};

bool FindSwitches(const symbols::SymbolFile& file, SwitchOffsets* offsets, std::string* error) {
  for (int i = 0; i < kSwitchCount; ++i) {
    // The first failed lookup ends the search, so later offsets stay unset.
    if (!file.FindByte(kSwitchNames[i], &offsets->offset[i], error)) return false;
  }
  return true;
}

bool FindSwitches(const char* path, SwitchOffsets* offsets, std::string* error) {
  std::vector<unsigned char> bytes;
  symbols::SymbolFile file;
  // Each step needs the one before it, so a failure skips the rest.
  return symbols::ReadFile(path, &bytes, error) && file.Load(std::move(bytes), path, error) &&
         FindSwitches(file, offsets, error);
}

}  // namespace kelbridge::trace_tool
