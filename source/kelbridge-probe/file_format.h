// What a library file is, read from its first bytes: the probe says so
// when a file that is there does not load.
#pragma once

#include <string>

namespace kelbridge::probe {

// "" for a 64-bit x86 library of this platform's format, else what the
// file is instead: "a 32-bit library (ELFCLASS32)", "a 32-bit x86
// library (PE machine 0x14c)", "not a library: no ELF header".
std::string WrongKind(const std::string& path);

}  // namespace kelbridge::probe
