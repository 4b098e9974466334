/*
 * Tells what keeps a file from being a library for this platform by looking at its bytes, without
 * loading it. WrongKind fills a Header with up to 4096 bytes and hands it to the platform's own
 * check, PeProblem or ElfProblem. Each check goes from the format's magic to the machine, because
 * the later fields mean nothing until the magic matches, and returns the first mismatch or an
 * empty string.
 */
#include "file_format.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace kelbridge::probe {

namespace {

struct Header {
  std::vector<unsigned char> bytes;
  // Little-endian on any host: bytes 64 86 give 0x8664. A read past the end gives 0, which no
  // signature or machine test here accepts.
  std::uint32_t U16(std::size_t at) const { return at + 2 <= bytes.size() ? bytes[at] | bytes[at + 1] << 8 : 0; }
  std::uint32_t U32(std::size_t at) const { return at + 4 <= bytes.size() ? U16(at) | U16(at + 2) << 16 : 0; }
  bool IsElf() const { return bytes.size() >= 20 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F'; }
  bool IsMz() const { return bytes.size() >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z'; }
};

#if defined(_WIN32)
std::string HexCode(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

std::string PeProblem(const Header& h) {
  if (h.IsElf()) return "not a Windows library: an ELF file";
  if (!h.IsMz()) return "not a Windows library: no MZ header";
  std::size_t pe = h.U32(0x3c);
  if (h.U32(pe) != 0x4550) return "not a Windows library: no PE header";
  std::uint32_t machine = h.U16(pe + 4);
  if (machine == 0x14c) return "a 32-bit x86 library (PE machine 0x14c)";
  if (machine == 0xaa64) return "an ARM64 library (PE machine 0xaa64)";
  if (machine != 0x8664) return "a library for another machine (PE machine " + HexCode(machine) + ")";
  // Offset 22 is the 4-byte signature plus 18 into the COFF header: the characteristics, where
  // 0x2000 marks a DLL.
  if ((h.U16(pe + 22) & 0x2000) == 0) return "a program, not a library";
  return "";
}
#else
std::string ElfProblem(const Header& h) {
  if (h.IsMz()) return "not a library: a Windows PE file";
  if (!h.IsElf()) return "not a library: no ELF header";
  if (h.bytes[4] == 1) return "a 32-bit library (ELFCLASS32)";
  // IsElf requires 20 bytes, so bytes 18 and 19 exist.
  std::uint32_t machine = h.U16(18);
  if (machine != 62) return "a library for another machine (ELF machine " + std::to_string(machine) + ")";
  return "";
}
#endif

}  // namespace

std::string WrongKind(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Header header;
  char chunk[4096];
  file.read(chunk, sizeof chunk);
  header.bytes.assign(chunk, chunk + file.gcount());
  // A file that cannot be opened also yields no bytes and ends here.
  if (header.bytes.empty()) return "an empty file";
#if defined(_WIN32)
  if (header.IsMz() && header.U32(0x3c) + 64 > header.bytes.size()) {
    // The PE header lies further in: read up to it.
    std::ifstream again(path, std::ios::binary);
    header.bytes.assign(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>());
    if (header.bytes.size() > (1u << 26)) header.bytes.resize(1u << 26);
  }
  return PeProblem(header);
#else
  return ElfProblem(header);
#endif
}

}  // namespace kelbridge::probe
