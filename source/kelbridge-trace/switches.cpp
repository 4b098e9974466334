#include "switches.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace kelbridge::trace_tool {

const char* const kSwitchNames[kSwitchCount] = {"traceVekCalls", "traceGetSetCalls", "traceEnterNext",
                                                "breakOnExitCockup"};

namespace {

// Little-endian fields read from the file's bytes; a read past the end
// gives 0, and every caller checks its ranges before trusting a value.
class Bytes {
 public:
  explicit Bytes(std::vector<char> data) : data_(std::move(data)) {}
  std::uint64_t At(std::uint64_t at, unsigned width) const {
    if (at + width > data_.size() || at + width < at) return 0;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{static_cast<unsigned char>(data_[at + i])} << (8 * i);
    return value;
  }
  std::uint64_t Size() const { return data_.size(); }
  // The zero-terminated text at `at`, or empty when it runs off the end.
  std::string Text(std::uint64_t at, std::uint64_t limit) const {
    if (at >= data_.size() || limit > data_.size()) return {};
    const char* start = data_.data() + at;
    const void* end = std::memchr(start, '\0', limit - at);
    return end != nullptr ? std::string(start, static_cast<const char*>(end)) : std::string();
  }

 private:
  std::vector<char> data_;
};

// Stores the offset when `name` is one of the four.
void Record(const std::string& name, std::uint64_t offset, SwitchOffsets* offsets, bool (&found)[kSwitchCount]) {
  for (int i = 0; i < kSwitchCount; ++i) {
    if (name == kSwitchNames[i]) {
      offsets->offset[i] = offset;
      found[i] = true;
    }
  }
}

bool FromElf(const Bytes& file, SwitchOffsets* offsets, bool (&found)[kSwitchCount]) {
  std::uint64_t sections = file.At(0x28, 8), entry_size = file.At(0x3a, 2), count = file.At(0x3c, 2);
  bool has_table = false;
  for (std::uint64_t s = 0; s < count && entry_size >= 64; ++s) {
    std::uint64_t header = sections + s * entry_size;
    if (file.At(header + 4, 4) != 2) continue;  // SHT_SYMTAB
    has_table = true;
    std::uint64_t table = file.At(header + 0x18, 8), size = file.At(header + 0x20, 8);
    std::uint64_t strings_header = sections + file.At(header + 0x28, 4) * entry_size;
    std::uint64_t strings = file.At(strings_header + 0x18, 8);
    std::uint64_t strings_end = strings + file.At(strings_header + 0x20, 8);
    for (std::uint64_t at = table; at + 24 <= table + size && at + 24 <= file.Size(); at += 24) {
      Record(file.Text(strings + file.At(at, 4), strings_end), file.At(at + 8, 8), offsets, found);
    }
  }
  return has_table;
}

bool FromPe(const Bytes& file, SwitchOffsets* offsets, bool (&found)[kSwitchCount]) {
  std::uint64_t pe = file.At(0x3c, 4);
  if (file.At(pe, 4) != 0x4550) return false;  // "PE\0\0"
  std::uint64_t coff = pe + 4;
  std::uint64_t section_count = file.At(coff + 2, 2);
  std::uint64_t symbols = file.At(coff + 8, 4), symbol_count = file.At(coff + 12, 4);
  std::uint64_t section_table = coff + 20 + file.At(coff + 16, 2);
  if (symbols == 0 || symbol_count == 0) return false;
  std::uint64_t strings = symbols + 18 * symbol_count;
  for (std::uint64_t i = 0; i < symbol_count; ++i) {
    std::uint64_t at = symbols + 18 * i;
    std::string name;
    if (file.At(at, 4) == 0) {
      name = file.Text(strings + file.At(at + 4, 4), file.Size());
    } else {
      for (unsigned c = 0; c < 8 && file.At(at + c, 1) != 0; ++c) name += static_cast<char>(file.At(at + c, 1));
    }
    std::uint64_t section = file.At(at + 12, 2);
    if (section >= 1 && section <= section_count) {
      std::uint64_t address = file.At(section_table + 40 * (section - 1) + 12, 4);
      Record(name, address + file.At(at + 8, 4), offsets, found);
    }
    i += file.At(at + 17, 1);  // auxiliary records
  }
  return true;
}

}  // namespace

bool FindSwitches(const char* path, SwitchOffsets* offsets, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::string("cannot read ") + path;
    return false;
  }
  Bytes file{std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{})};
  bool found[kSwitchCount] = {};
  bool has_table = false;
  if (file.At(0, 4) == 0x464c457f) {  // "\x7f" "ELF"
    has_table = FromElf(file, offsets, found);
  } else if (file.At(0, 2) == 0x5a4d) {  // "MZ"
    has_table = FromPe(file, offsets, found);
  } else {
    *error = std::string(path) + " is neither an ELF nor a PE file";
    return false;
  }
  if (!has_table) {
    *error = std::string(path) + " has no symbol table (stripped?): the trace switches cannot be found";
    return false;
  }
  for (int i = 0; i < kSwitchCount; ++i) {
    if (!found[i]) {
      *error = std::string(path) + " has no symbol " + kSwitchNames[i] + ": not a kelbridge with its symbols";
      return false;
    }
  }
  return true;
}

}  // namespace kelbridge::trace_tool
