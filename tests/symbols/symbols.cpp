/*
 * Turns the bytes of an ELF or PE image into a lookup from a symbol name to its offset from the
 * load base. Load must succeed first: it picks the format by magic number, and that loader fills
 * the shared state, namely the section list, the writable ranges and the positions of the symbol
 * and string tables. The find methods then scan the symbol table on every call and vet the one
 * match against that state. Failures return false with a reason in the error string, and the
 * output offset is written only on success.
 */
#include "symbols.h"

#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace kelbridge::symbols {

namespace {

// ELF constants, spelled out so that the reader builds where <elf.h> does
// not exist (the Windows tools read the Linux format too).
constexpr std::uint64_t kShtSymtab = 2, kShtStrtab = 3, kShtProgbits = 1, kShtNobits = 8;
constexpr std::uint64_t kShfWrite = 1, kShfAlloc = 2, kShfExec = 4;
constexpr std::uint64_t kSttObject = 1, kPtLoad = 1, kPfWrite = 2;
// Section indexes from here up are reserved markers, such as absolute or common symbols, and do
// not index the section table.
constexpr std::uint64_t kShnLoreserve = 0xff00;
// PE section characteristics.
constexpr std::uint64_t kScnCode = 0x20, kScnData = 0x40, kScnBss = 0x80;
constexpr std::uint64_t kScnExecute = 0x20000000, kScnWrite = 0x80000000;
constexpr std::uint64_t kMaxPeSections = 96;

}  // namespace

bool ReadFile(const char* path, std::vector<unsigned char>* bytes, std::string* error) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    *error = std::string("cannot read ") + path;
    return false;
  }
  bytes->clear();
  unsigned char chunk[65536];
  std::size_t got = 0;
  // The size test runs before each further chunk is kept, so an endless input stops at most one
  // chunk past the limit instead of filling memory.
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0 && bytes->size() <= kMaxFileSize) {
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  // The error flag has to be read before fclose, after which the stream is gone.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || bytes->size() > kMaxFileSize) {
    *error = std::string("cannot read ") + path + (failed ? "" : ": larger than any bridge");
    return false;
  }
  return true;
}

#if !defined(_WIN32)
// Checks and reads go through the same descriptor, so both concern one file even if the path is
// replaced meanwhile. pread leaves the caller's file position where it was.
bool ReadDescriptor(int fd, const char* path, std::vector<unsigned char>* bytes, std::string* error) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxFileSize) {
    *error = std::string("cannot read ") + path + ": not a regular file of a bridge's size";
    return false;
  }
  bytes->assign(static_cast<std::size_t>(info.st_size), 0);
  std::size_t done = 0;
  while (done < bytes->size()) {
    ssize_t got = pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    // A short read just continues from where it ended; zero means that the file shrank after
    // fstat, and it fails rather than leaving zeros at the tail.
    if (got <= 0) {
      *error = std::string("cannot read ") + path;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}
#endif

// Assembles a little-endian number byte by byte, whatever the host's byte order: 4d 5a gives 0x4d
// | 0x5a << 8 = 0x5a4d. A field outside the file reads as 0, so callers range-check wherever 0
// would mislead. The width must be at most 8.
std::uint64_t SymbolFile::U(std::uint64_t at, unsigned width) const {
  if (!InFile(at, width)) return 0;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{bytes_[at + i]} << (8 * i);
  return value;
}

bool SymbolFile::InFile(std::uint64_t at, std::uint64_t size) const {
  // Subtracting keeps the sum from wrapping: with at = 2^64 - 1 and size = 2, at + size would be 1
  // and seem to fit.
  return at <= bytes_.size() && size <= bytes_.size() - at;
}

// The zero-terminated name at `at` of a table of `table_size` bytes at
// `table`; empty when it is not wholly inside the table.
std::string SymbolFile::Name(std::uint64_t table, std::uint64_t table_size, std::uint64_t at) const {
  // The caller must already have checked that the table lies in the file; this bounds only the
  // offset within it. With a table of 10 bytes and at = 7, memchr looks at 3 bytes.
  if (at >= table_size) return {};
  const unsigned char* start = bytes_.data() + table + at;
  const void* end = std::memchr(start, '\0', table_size - at);
  return end != nullptr ? std::string(reinterpret_cast<const char*>(start), static_cast<const unsigned char*>(end) - start)
                        : std::string();
}

bool SymbolFile::Load(std::vector<unsigned char> bytes, const std::string& path, std::string* error) {
  bytes_ = std::move(bytes);
  path_ = path;
  // Both loaders append to these lists, so a second Load must start with them empty.
  sections_.clear();
  writable_.clear();
  if (bytes_.size() >= 4 && U(0, 4) == 0x464c457f) {  // "\x7f" "ELF"
    elf_ = true;
    return LoadElf(error);
  }
  if (bytes_.size() >= 2 && U(0, 2) == 0x5a4d) {  // "MZ"
    elf_ = false;
    return LoadPe(error);
  }
  *error = path_ + " is neither an ELF nor a PE file";
  return false;
}

bool SymbolFile::LoadElf(std::string* error) {
  // Byte 4 is the class (2 for 64-bit) and byte 5 the byte order (1 for little-endian); the fixed
  // offsets below hold for that layout alone.
  if (!InFile(0, 64) || bytes_[4] != 2 || bytes_[5] != 1) {
    *error = path_ + " is not a 64-bit little-endian ELF file";
    return false;
  }
  std::uint64_t section_table = U(0x28, 8), entry_size = U(0x3a, 2), count = U(0x3c, 2);
  std::uint64_t program_table = U(0x20, 8), program_size = U(0x36, 2), program_count = U(0x38, 2);
  // The counts are 16-bit fields, so the products here cannot overflow. A count of 0 skips the
  // check because no header is then read.
  if (count != 0 && (entry_size != 64 || !InFile(section_table, count * 64))) {
    *error = path_ + ": its section headers lie outside the file";
    return false;
  }
  if (program_count != 0 && (program_size != 56 || !InFile(program_table, program_count * 56))) {
    *error = path_ + ": its program headers lie outside the file";
    return false;
  }
  for (std::uint64_t p = 0; p < program_count; ++p) {
    std::uint64_t header = program_table + p * 56;
    if (U(header, 4) != kPtLoad || (U(header + 4, 4) & kPfWrite) == 0) continue;
    // This is the size in memory, not in the file, so zero-filled data past the file's bytes
    // counts as writable too.
    std::uint64_t start = U(header + 0x10, 8), size = U(header + 0x28, 8);
    // A range whose end would wrap past 2^64 is dropped, which keeps start <= end for the
    // subtraction in IsWritable.
    if (start + size >= start) writable_.push_back({start, start + size});
  }
  // An index equal to count means that no symbol table has been found yet.
  std::uint64_t symtab = count;
  for (std::uint64_t s = 0; s < count; ++s) {
    std::uint64_t header = section_table + s * 64;
    Section section{U(header + 0x10, 8), U(header + 0x20, 8), U(header + 8, 8), U(header + 4, 4)};
    sections_.push_back(section);
    if (section.type != kShtSymtab) continue;
    if (symtab != count) {
      *error = path_ + " has more than one symbol table, as no image does";
      return false;
    }
    symtab = s;
  }
  if (symtab == count) {
    *error = path_ + " has no symbol table (stripped?): the trace switches cannot be found";
    return false;
  }
  std::uint64_t header = section_table + symtab * 64;
  symbols_ = U(header + 0x18, 8);
  std::uint64_t size = U(header + 0x20, 8), link = U(header + 0x28, 4);
  if (U(header + 0x38, 8) != 24 || size % 24 != 0 || !InFile(symbols_, size)) {
    *error = path_ + ": its symbol table lies outside the file or has entries of the wrong size";
    return false;
  }
  symbol_count_ = size / 24;
  std::uint64_t strings_header = section_table + link * 64;
  strings_ = U(strings_header + 0x18, 8);
  strings_size_ = U(strings_header + 0x20, 8);
  // The string table's header was read above before link was known to be valid; nothing uses those
  // values until this test has passed.
  if (link >= count || U(strings_header + 4, 4) != kShtStrtab || !InFile(strings_, strings_size_)) {
    *error = path_ + ": its symbol names lie outside the file";
    return false;
  }
  return true;
}

bool SymbolFile::LoadPe(std::string* error) {
  std::uint64_t pe = U(0x3c, 4);
  if (!InFile(pe, 24) || U(pe, 4) != 0x4550) {  // "PE\0\0"
    *error = path_ + " has no PE header";
    return false;
  }
  std::uint64_t coff = pe + 4;
  std::uint64_t section_count = U(coff + 2, 2), optional_size = U(coff + 16, 2);
  // The sections follow the 4-byte signature, the 20-byte COFF header and the optional header.
  // With pe = 0x80 and an optional header of 0xf0 bytes, coff is 0x84 and the table starts at
  // 0x188.
  std::uint64_t section_table = coff + 20 + optional_size;
  if (section_count > kMaxPeSections || !InFile(section_table, section_count * 40)) {
    *error = path_ + ": its section table lies outside the file";
    return false;
  }
  for (std::uint64_t s = 0; s < section_count; ++s) {
    std::uint64_t header = section_table + 40 * s;
    // Address and size are those of the loaded section, not of its raw data in the file. PE
    // sections have no type field, so that member stays 0.
    Section section{U(header + 12, 4), U(header + 8, 4), U(header + 36, 4), 0};
    sections_.push_back(section);
    if (section.flags & kScnWrite) writable_.push_back({section.address, section.address + section.size});
  }
  symbols_ = U(coff + 8, 4);
  symbol_count_ = U(coff + 12, 4);
  if (symbols_ == 0 || symbol_count_ == 0) {
    *error = path_ + " has no symbol table (stripped?): the trace switches cannot be found";
    return false;
  }
  // The string table follows the symbols and starts with its own size.
  strings_ = symbols_ + 18 * symbol_count_;
  if (!InFile(symbols_, 18 * symbol_count_) || !InFile(strings_, 4)) {
    *error = path_ + ": its symbol table lies outside the file";
    return false;
  }
  strings_size_ = U(strings_, 4);
  // The stored size includes its own four bytes, so anything below 4 is malformed. Name offsets
  // count from the start of that size field.
  if (strings_size_ < 4 || !InFile(strings_, strings_size_)) {
    *error = path_ + ": its symbol names lie outside the file";
    return false;
  }
  return true;
}

bool SymbolFile::FindByte(const char* name, std::uint64_t* offset, std::string* error, std::uint64_t bytes) const {
  // COFF symbol records carry no size, so only the ELF lookup compares the byte count.
  return elf_ ? FindElf(name, offset, error, bytes) : FindPe(name, offset, error);
}

bool SymbolFile::IsWritable(std::uint64_t offset, std::uint64_t size) const {
  for (const Range& range : writable_) {
    // The span must fit in a single range. For [0x1000, 0x2000), offset 0x1ffc with size 4 passes
    // and with size 5 fails. The first two tests keep the subtraction from wrapping.
    if (offset >= range.start && offset < range.end && size <= range.end - offset) return true;
  }
  return false;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> SymbolFile::WritableParts() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
  for (const Range& range : writable_) parts.emplace_back(range.start, range.end);
  return parts;
}

bool SymbolFile::FindElf(const char* name, std::uint64_t* offset, std::string* error, std::uint64_t bytes) const {
  std::uint64_t found = 0, where = 0, at_index = 0;
  for (std::uint64_t i = 0; i < symbol_count_; ++i) {
    std::uint64_t entry = symbols_ + 24 * i;
    if (Name(strings_, strings_size_, U(entry, 4)) != name) continue;
    // The scan goes on after a match, since a second symbol of the same name makes the answer
    // ambiguous and is refused.
    if (++found > 1) {
      *error = path_ + ": " + name + " is defined more than once";
      return false;
    }
    at_index = entry;
    where = U(entry + 8, 8);
  }
  if (found == 0) {
    *error = path_ + " has no symbol " + name + ": not a kelbridge with its symbols";
    return false;
  }
  // The low four bits of the info byte are the type and the high four the binding: 0x11 is a
  // global data object, type 1.
  std::uint64_t type = U(at_index + 4, 1) & 0xf, section = U(at_index + 6, 2), size = U(at_index + 16, 8);
  if (type != kSttObject) {
    *error = path_ + ": " + name + " is not a data object";
    return false;
  }
  if (size != bytes) {
    *error = path_ + ": " + name + " is " + std::to_string(size) + " bytes, not " + std::to_string(bytes);
    return false;
  }
  // Index 0 marks an undefined symbol. The last test guards the index into sections_ below.
  if (section == 0 || section >= kShnLoreserve || section >= sections_.size()) {
    *error = path_ + ": " + name + " is not defined in a section of the image";
    return false;
  }
  const Section& home = sections_[section];
  bool data = (home.type == kShtProgbits || home.type == kShtNobits) && (home.flags & kShfAlloc) &&
              (home.flags & kShfWrite) && !(home.flags & kShfExec);
  // The lower bound is tested first so that the subtraction cannot wrap. Section flags and program
  // headers must agree that the address is writable.
  if (!data || where < home.address || where - home.address >= home.size || !IsWritable(where, 1)) {
    *error = path_ + ": " + name + " does not lie in a writable data section";
    return false;
  }
  *offset = where;
  return true;
}

bool SymbolFile::FindPe(const char* name, std::uint64_t* offset, std::string* error) const {
  std::uint64_t found = 0, where = 0, at_index = 0;
  for (std::uint64_t i = 0; i < symbol_count_; ++i) {
    std::uint64_t entry = symbols_ + 18 * i;
    std::string symbol_name;
    // Four zero bytes mean a long name, whose string table offset is in the next four. Otherwise
    // the name sits in the record itself, with no terminator when it fills all 8 bytes, hence
    // strnlen.
    if (U(entry, 4) == 0) {
      symbol_name = Name(strings_, strings_size_, U(entry + 4, 4));
    } else {
      const unsigned char* short_name = bytes_.data() + entry;
      symbol_name.assign(reinterpret_cast<const char*>(short_name),
                         strnlen(reinterpret_cast<const char*>(short_name), 8));
    }
    std::uint64_t auxiliary = U(entry + 17, 1);
    if (symbol_name == name) {
      if (++found > 1) {
        *error = path_ + ": " + name + " is defined more than once";
        return false;
      }
      at_index = entry;
    }
    // Auxiliary records occupy slots of the same table but are not symbols. A symbol at index 5
    // with two of them is followed by the next symbol at index 8.
    i += auxiliary;
  }
  if (found == 0) {
    *error = path_ + " has no symbol " + name + ": not a kelbridge with its symbols";
    return false;
  }
  std::uint64_t section = U(at_index + 12, 2), type = U(at_index + 14, 2), storage = U(at_index + 16, 1);
  // Section numbers start at 1, with 0 for undefined; the special negative ones read as 0xfffe or
  // 0xffff here. Storage class 2 is external and 3 is static.
  if (section == 0 || section > sections_.size() || section >= 0xff00 || (storage != 2 && storage != 3)) {
    *error = path_ + ": " + name + " is not defined in a section of the image";
    return false;
  }
  if ((type >> 4) == 2) {  // IMAGE_SYM_DTYPE_FUNCTION
    *error = path_ + ": " + name + " is not a data object";
    return false;
  }
  // The one-based section number becomes a zero-based index, which the test above keeps in range.
  const Section& home = sections_[section - 1];
  std::uint64_t value = U(at_index + 8, 4);
  bool data = (home.flags & (kScnData | kScnBss)) && (home.flags & kScnWrite) &&
              !(home.flags & (kScnExecute | kScnCode));
  where = home.address + value;
  // A COFF value is relative to its section, unlike the ELF one, so it is compared with the
  // section's size directly and needs the section's address added to become an image offset.
  if (!data || value >= home.size) {
    *error = path_ + ": " + name + " does not lie in a writable data section";
    return false;
  }
  *offset = where;
  return true;
}

}  // namespace kelbridge::symbols
