// The symbol tables of the bridge's files, read as a debugger reads them:
// the ELF .symtab of libkelbridge.so and the COFF symbol table of
// kelbridge.dll.  Written for hostile input: every count, offset and size
// is checked against the file before it is used, the work is linear in
// the file's size, and names are read only inside their table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelbridge::symbols {

// The most a symbol file may hold; the bridge's is far smaller.
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 30;

// Reads a whole regular file; false with a one-line reason.
bool ReadFile(const char* path, std::vector<unsigned char>* bytes, std::string* error);
// The same from a descriptor already open (the caller keeps it).
bool ReadDescriptor(int fd, const char* path, std::vector<unsigned char>* bytes, std::string* error);

class SymbolFile {
 public:
  // Takes the file's bytes: an ELF64 or PE32+ image with a symbol table.
  // False with a one-line reason naming `path`.
  bool Load(std::vector<unsigned char> bytes, const std::string& path, std::string* error);

  // The offset from the image's load base of `name`, a one-byte data
  // object defined once in a writable data section of the image.  False
  // with a one-line reason naming the symbol otherwise.
  bool FindByte(const char* name, std::uint64_t* offset, std::string* error, std::uint64_t bytes = 1) const;

  // Whether [offset, offset + size) of the loaded image lies in a part that
  // the loader maps writable (an ELF PT_LOAD with PF_W, a PE section with
  // IMAGE_SCN_MEM_WRITE).
  bool IsWritable(std::uint64_t offset, std::uint64_t size) const;
  // Those parts, as [start, end) offsets from the load base.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> WritableParts() const;

  const std::vector<unsigned char>& Bytes() const { return bytes_; }

 private:
  std::uint64_t U(std::uint64_t at, unsigned width) const;
  bool InFile(std::uint64_t at, std::uint64_t size) const;
  std::string Name(std::uint64_t table, std::uint64_t table_size, std::uint64_t at) const;
  bool LoadElf(std::string* error);
  bool LoadPe(std::string* error);
  bool FindElf(const char* name, std::uint64_t* offset, std::string* error, std::uint64_t bytes) const;
  bool FindPe(const char* name, std::uint64_t* offset, std::string* error) const;

  struct Section {
    std::uint64_t address = 0, size = 0, flags = 0, type = 0;
  };
  struct Range {
    std::uint64_t start = 0, end = 0;
  };

  std::vector<unsigned char> bytes_;
  std::string path_;
  bool elf_ = false;
  std::vector<Section> sections_;
  std::vector<Range> writable_;
  std::uint64_t symbols_ = 0, symbol_count_ = 0, strings_ = 0, strings_size_ = 0;
};

}  // namespace kelbridge::symbols
