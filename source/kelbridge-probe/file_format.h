// What a library or program file is, read from its first bytes: the
// probe says so when a file that is there does not load or cannot start.
#pragma once

#include <string>

namespace kelbridge::probe {

// "" for a 64-bit x86 library of this platform's format, else what the
// file is instead: "a 32-bit library (ELFCLASS32)", "a 32-bit x86
// library (PE machine 0x14c)", "not a library: no ELF header".
std::string WrongKind(const std::string& path);
// "" for a 64-bit x86 program of this platform's format, else what the
// file is instead: "not a program: no ELF header", "a library, not a
// program", "a 32-bit x86 program (PE machine 0x14c)".
std::string NotAProgram(const std::string& path);

}  // namespace kelbridge::probe
