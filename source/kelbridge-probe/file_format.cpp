#include "file_format.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <vector>

namespace kelbridge::probe {

namespace {

struct Header {
  std::vector<unsigned char> bytes;
  std::uint32_t U16(std::size_t at) const { return at + 2 <= bytes.size() ? bytes[at] | bytes[at + 1] << 8 : 0; }
  std::uint32_t U32(std::size_t at) const { return at + 4 <= bytes.size() ? U16(at) | U16(at + 2) << 16 : 0; }
  bool IsElf() const { return bytes.size() >= 20 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F'; }
  bool IsMz() const { return bytes.size() >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z'; }
  // Where the headers the checks read end: the PE header, or the ELF
  // program headers.
  std::size_t HeadersEnd() const {
    if (IsMz()) return U32(0x3c) + 64;
    if (IsElf()) return U32(32) + std::size_t{U16(54)} * std::min<std::uint32_t>(U16(56), 256);
    return 0;
  }
};

#if defined(_WIN32)
std::string HexCode(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

// `what` is "library" or "program": the kind of image the file should be.
std::string PeProblem(const Header& h, const std::string& what) {
  if (h.IsElf()) return "not a Windows " + what + ": an ELF file";
  if (!h.IsMz()) return "not a Windows " + what + ": no MZ header";
  std::size_t pe = h.U32(0x3c);
  if (h.U32(pe) != 0x4550) return "not a Windows " + what + ": no PE header";
  std::uint32_t machine = h.U16(pe + 4);
  if (machine == 0x14c) return "a 32-bit x86 " + what + " (PE machine 0x14c)";
  if (machine == 0xaa64) return "an ARM64 " + what + " (PE machine 0xaa64)";
  if (machine != 0x8664) return "a " + what + " for another machine (PE machine " + HexCode(machine) + ")";
  bool library = (h.U16(pe + 22) & 0x2000) != 0;
  if (what == "library" && !library) return "a program, not a library";
  if (what == "program" && library) return "a library, not a program";
  return "";
}
#else
// Whether an ELF file names a program interpreter (PT_INTERP): a
// position-independent program does, a plain shared library does not.
bool HasInterpreter(const Header& h) {
  std::uint64_t table = h.U32(32) | static_cast<std::uint64_t>(h.U32(36)) << 32;
  std::uint32_t size = h.U16(54), count = h.U16(56);
  for (std::uint32_t i = 0; i < count && i < 256; ++i) {
    if (h.U32(table + std::uint64_t{size} * i) == 3) return true;
  }
  return false;
}

// `what` is "library" or "program": the kind of object the file should be.
std::string ElfProblem(const Header& h, const std::string& what) {
  if (h.IsMz()) return "not a " + what + ": a Windows PE file";
  if (what == "program" && h.bytes.size() >= 2 && h.bytes[0] == '#' && h.bytes[1] == '!') {
    return "a script, not a program that loads the bridge: probe the program it runs";
  }
  if (!h.IsElf()) return "not a " + what + ": no ELF header";
  if (h.bytes[4] == 1) return "a 32-bit " + what + " (ELFCLASS32)";
  std::uint32_t machine = h.U16(18);
  if (machine != 62) return "a " + what + " for another machine (ELF machine " + std::to_string(machine) + ")";
  if (what != "program") return "";
  std::uint32_t type = h.U16(16);
  if (type == 1) return "an object file, not a program";
  if (type == 4) return "a core dump, not a program";
  if (type == 3 && !HasInterpreter(h)) return "a library, not a program";
  return "";
}
#endif

Header ReadHeader(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Header header;
  char chunk[4096];
  file.read(chunk, sizeof chunk);
  header.bytes.assign(chunk, chunk + file.gcount());
  if (header.HeadersEnd() > header.bytes.size()) {
    // They lie further in: read up to them.
    std::ifstream again(path, std::ios::binary);
    header.bytes.assign(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>());
    if (header.bytes.size() > (1u << 26)) header.bytes.resize(1u << 26);
  }
  return header;
}

std::string Problem(const std::string& path, const std::string& what) {
  Header header = ReadHeader(path);
  if (header.bytes.empty()) return "an empty file";
#if defined(_WIN32)
  return PeProblem(header, what);
#else
  return ElfProblem(header, what);
#endif
}

}  // namespace

std::string WrongKind(const std::string& path) { return Problem(path, "library"); }

std::string NotAProgram(const std::string& path) { return Problem(path, "program"); }

}  // namespace kelbridge::probe
