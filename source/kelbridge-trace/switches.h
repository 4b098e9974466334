// The four bytes of the bridge that a debugger may write, and where they
// lie in the bridge's file: found by name in its own symbol table (ELF
// .symtab in libkelbridge.so, the COFF symbol table in kelbridge.dll).
#pragma once

#include <cstdint>
#include <string>

namespace kelbridge::trace_tool {

enum Switch { kVek, kGetSet, kEnterNext, kBreak, kSwitchCount };

// The symbol names, by Switch.
extern const char* const kSwitchNames[kSwitchCount];

// Each byte's offset from the module's load base: an ELF symbol's value, or
// a COFF symbol's section address plus its value.
struct SwitchOffsets {
  std::uint64_t offset[kSwitchCount] = {};
};

// Reads the file at `path`, ELF or PE by its first bytes.  False with a
// one-line reason in `error` when the file cannot be read, is neither, has
// no symbol table, or lacks one of the four symbols.
bool FindSwitches(const char* path, SwitchOffsets* offsets, std::string* error);

}  // namespace kelbridge::trace_tool
