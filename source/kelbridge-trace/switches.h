// The five bytes of the bridge that a debugger may write, and where they
// lie in the bridge's file: found by name in its own symbol table (ELF
// .symtab in libkelbridge.so, the COFF symbol table in kelbridge.dll).
#pragma once

#include <cstdint>
#include <string>

namespace kelbridge::symbols {
class SymbolFile;
}

namespace kelbridge::trace_tool {

enum Switch { kVek, kGetSet, kEnterNext, kBreak, kFlush, kSwitchCount };

// The symbol names, by Switch.
extern const char* const kSwitchNames[kSwitchCount];

// Each byte's offset from the module's load base: an ELF symbol's value, or
// a COFF symbol's section address plus its value.
struct SwitchOffsets {
  std::uint64_t offset[kSwitchCount] = {};
};

// Finds all five in a symbol file: each must be a one-byte data object,
// defined once, in a writable data section.  False with a one-line reason
// in `error` naming the symbol or what is wrong with the file.
bool FindSwitches(const symbols::SymbolFile& file, SwitchOffsets* offsets, std::string* error);
// The same for the file at `path`, ELF or PE by its first bytes.
bool FindSwitches(const char* path, SwitchOffsets* offsets, std::string* error);

}  // namespace kelbridge::trace_tool
