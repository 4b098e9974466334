#include "description.h"

#include <algorithm>
#include <cstring>

#include "kelbridge/frames/switch_description.h"

namespace kelbridge::description {

const char* const kSwitchNames[kSwitchCount] = {
#define KELBRIDGE_SWITCH(name, initial) #name,
#include "kelbridge/frames/switches.inc"
#undef KELBRIDGE_SWITCH
};
const char* const kBufferName = KELBRIDGE_BUFFER_NAME;
const std::uint64_t kBufferNameSize = KELBRIDGE_BUFFER_NAME_SIZE;
const char* const kDroppedName = KELBRIDGE_DROPPED_NAME;
const std::uint64_t kDroppedSize = KELBRIDGE_DROPPED_SIZE;

namespace {

// Bounds that no genuine image comes near: headers and notes are read
// whole, so a hostile count must not make a read large.
constexpr std::uint64_t kMaxHeaderOffset = 64 * 1024;
constexpr unsigned kMaxSegments = 128;
constexpr unsigned kMaxSections = 96;
constexpr std::uint64_t kMaxNotes = 64 * 1024;
// The switches' entries, then the buffer name's and the count of lines
// dropped.
constexpr int kEntryCount = kSwitchCount + 2;
// The one size accepted for a whole description; the size field in its header must equal it
// exactly.
constexpr std::uint32_t kDescriptionSize =
    KELBRIDGE_DESCRIPTION_HEADER_SIZE + kEntryCount * KELBRIDGE_DESCRIPTION_ENTRY_SIZE;

// Starts from the highest byte, so the bytes 34 12 give 0x12 and then 0x1234. Width may be at most
// 8.
std::uint64_t Little(const unsigned char* at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = width; i-- > 0;) value = value << 8 | at[i];
  return value;
}

// A run of bytes read from the process, with bounded access.
class Bytes {
 public:
  // Replaces whatever was loaded before, so one object can read a header first and then the whole.
  // A size over 128 KiB is refused before anything is allocated, and a size of 0 succeeds without
  // calling the reader.
  bool Load(const Reader& read, std::uint64_t address, std::uint64_t size) {
    if (size > kMaxNotes + kMaxHeaderOffset) return false;
    bytes_.assign(static_cast<std::size_t>(size), 0);
    return size == 0 || read(address, bytes_.data(), bytes_.size());
  }
  // Subtracts rather than adding at and size, which could wrap for a huge offset. With 64 bytes
  // loaded, at 60 and size 8 compare 8 with 4 and fail.
  bool Has(std::uint64_t at, std::uint64_t size) const { return at <= bytes_.size() && size <= bytes_.size() - at; }
  // 0 when outside: every caller checks Has first where it matters.
  std::uint64_t U(std::uint64_t at, unsigned width) const { return Has(at, width) ? Little(&bytes_[at], width) : 0; }
  // Has no bounds check, unlike U: the caller must already have loaded, or tested with Has, the
  // bytes it goes on to use.
  const unsigned char* At(std::uint64_t at) const { return &bytes_[static_cast<std::size_t>(at)]; }
  std::size_t Size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Whether `text` fills a field of `size` bytes exactly: the text, then NULs.
bool FieldIs(const unsigned char* field, std::size_t size, const char* text) {
  std::size_t length = std::strlen(text);
  // A text as long as the field is refused too, so at least one NUL must follow it.
  if (length >= size || std::memcmp(field, text, length) != 0) return false;
  for (std::size_t i = length; i < size; ++i) {
    if (field[i] != 0) return false;
  }
  return true;
}

// For messages only. Bytes outside printable ASCII become '?', so text from another process cannot
// send control characters to a terminal: 41 07 42 00 reads as "A?B".
std::string FieldText(const unsigned char* field, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size && field[i] != 0; ++i) {
    text += field[i] >= 0x20 && field[i] < 0x7f ? static_cast<char>(field[i]) : '?';
  }
  return text;
}

// The description at `address`, `available` bytes of it readable as the
// image's headers give it: its exact form, then each switch's place.
bool ReadEntries(const Reader& read, std::uint64_t address, std::uint64_t available, Bridge* bridge,
                 std::string* why) {
  Bytes d;
  if (available < KELBRIDGE_DESCRIPTION_HEADER_SIZE || !d.Load(read, address, KELBRIDGE_DESCRIPTION_HEADER_SIZE)) {
    *why = "its switch description is cut short";
    return false;
  }
  if (!FieldIs(d.At(0), KELBRIDGE_DESCRIPTION_NAME_SIZE, KELBRIDGE_DESCRIPTION_NAME)) {
    *why = "its switch description is named '" + FieldText(d.At(0), KELBRIDGE_DESCRIPTION_NAME_SIZE) + "', not " +
           KELBRIDGE_DESCRIPTION_NAME;
    return false;
  }
  std::uint64_t version = d.U(16, 4), count = d.U(20, 4), size = d.U(24, 4), entry_size = d.U(28, 4);
  if (version != KELBRIDGE_DESCRIPTION_VERSION) {
    *why = "its switch description is of version " + std::to_string(version) + ", not " +
           std::to_string(KELBRIDGE_DESCRIPTION_VERSION);
    return false;
  }
  if (count != kEntryCount || entry_size != KELBRIDGE_DESCRIPTION_ENTRY_SIZE || size != kDescriptionSize) {
    *why = "its switch description gives " + std::to_string(count) + " switches of " + std::to_string(entry_size) +
           " bytes in " + std::to_string(size) + ", not " + std::to_string(kEntryCount) + " of " +
           std::to_string(KELBRIDGE_DESCRIPTION_ENTRY_SIZE) + " in " + std::to_string(kDescriptionSize);
    return false;
  }
  if (available < size || !d.Load(read, address, size)) {
    *why = "its switch description is cut short";
    return false;
  }
  for (int i = 0; i < kEntryCount; ++i) {
    std::uint64_t at = KELBRIDGE_DESCRIPTION_HEADER_SIZE + static_cast<std::uint64_t>(i) * KELBRIDGE_DESCRIPTION_ENTRY_SIZE;
    const bool is_buffer_name = i == kSwitchCount, is_dropped = i == kSwitchCount + 1;
    const char* name = is_buffer_name ? kBufferName : is_dropped ? kDroppedName : kSwitchNames[i];
    if (!FieldIs(d.At(at), KELBRIDGE_DESCRIPTION_SWITCH_NAME_SIZE, name)) {
      *why = "its switch description names '" + FieldText(d.At(at), KELBRIDGE_DESCRIPTION_SWITCH_NAME_SIZE) +
             "' where " + name + " belongs";
      return false;
    }
    auto place = static_cast<std::int32_t>(static_cast<std::uint32_t>(d.U(at + 24, 4)));
    std::uint64_t size_wanted = is_buffer_name ? kBufferNameSize : is_dropped ? kDroppedSize : 1;
    if (d.U(at + 28, 4) != size_wanted) {
      *why = std::string(name) + (size_wanted > 1 ? " is not " + std::to_string(size_wanted) + " bytes" : " is not one byte");
      return false;
    }
    std::uint64_t where = address + static_cast<std::uint64_t>(static_cast<std::int64_t>(place));
    if (is_buffer_name) {
      bridge->buffer_name = where;
    } else if (is_dropped) {
      bridge->lines_dropped = where;
    } else {
      bridge->address[i] = where;
    }
  }
  return true;
}

// The description itself in a part of the image that is neither
// writable nor executable: a host that scribbles over its own data must
// not be able to choose where the tool writes.
bool CheckDescriptionPart(const Bridge& bridge, std::uint64_t start, std::uint64_t size, std::string* why) {
  for (const Part& part : bridge.parts) {
    // The description must fit whole in one part. In a part from 0x1000 to 0x3000, one of 0x200
    // bytes at 0x2f00 has only 0x100 left and is passed over.
    if (start < part.start || start - part.start > part.end - part.start || size > part.end - start) continue;
    if (part.writable || part.executable) {
      *why = std::string("its switch description lies in ") + (part.writable ? "a writable" : "an executable") +
             " part of the image, where the host could change it";
      return false;
    }
    return true;
  }
  *why = "its switch description lies outside the image's loaded parts";
  return false;
}

// Each switch in a writable, not executable part of this image, and
// outside [relro_start, relro_end).
bool CheckPlace(const Bridge& bridge, const std::string& name, std::uint64_t at, std::uint64_t size,
                std::uint64_t relro_start, std::uint64_t relro_end, std::string* why) {
  const Part* home = nullptr;
  for (const Part& part : bridge.parts) {
    // Requires the full size inside a single part, so a sink that runs over the end of its part
    // finds no home.
    if (at >= part.start && at < part.end && size <= part.end - at) home = &part;
  }
  if (home == nullptr) {
    *why = name + " lies outside the image";
    return false;
  }
  if (!home->writable || home->executable) {
    *why = name + " does not lie in a writable data part of the image";
    return false;
  }
  // Half-open ranges overlap: with RELRO from 0x3000 to 0x4000 a switch at 0x3fff is refused and
  // one at 0x4000 passes. An empty range of 0 to 0 refuses nothing.
  if (at < relro_end && relro_start < at + size) {
    *why = name + " lies in the part the loader makes read-only after relocation (RELRO)";
    return false;
  }
  return true;
}

bool CheckPlaces(const Bridge& bridge, std::uint64_t relro_start, std::uint64_t relro_end, std::string* why) {
  for (int i = 0; i < kSwitchCount; ++i) {
    if (!CheckPlace(bridge, kSwitchNames[i], bridge.address[i], 1, relro_start, relro_end, why)) return false;
  }
  return CheckPlace(bridge, kBufferName, bridge.buffer_name, kBufferNameSize, relro_start, relro_end, why) &&
         CheckPlace(bridge, kDroppedName, bridge.lines_dropped, kDroppedSize, relro_start, relro_end, why);
}

Found ReadElf(const Reader& read, std::uint64_t base, Bridge* bridge, std::string* why) {
  Bytes header;
  if (!header.Load(read, base, 64) || header.U(4, 1) != 2 || header.U(5, 1) != 1) return Found::nothing;
  std::uint64_t phoff = header.U(32, 8), phentsize = header.U(54, 2), phnum = header.U(56, 2);
  if (phoff > kMaxHeaderOffset || phentsize != 56 || phnum == 0 || phnum > kMaxSegments) return Found::nothing;
  Bytes table;
  if (!table.Load(read, base + phoff, phnum * phentsize)) return Found::nothing;
  // The load bias: the first loaded segment's page starts at `base`.
  std::uint64_t lowest = UINT64_MAX;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    if (table.U(i * 56, 4) == 1 /* PT_LOAD */) lowest = std::min(lowest, table.U(i * 56 + 16, 8) & ~std::uint64_t{0xfff});
  }
  if (lowest == UINT64_MAX) return Found::nothing;
  std::uint64_t bias = base - lowest, relro_start = 0, relro_end = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> notes;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    std::uint64_t at = i * 56, type = table.U(at, 4), flags = table.U(at + 4, 4);
    std::uint64_t vaddr = table.U(at + 16, 8), memsz = table.U(at + 40, 8);
    if (vaddr + memsz < vaddr) return Found::nothing;
    if (type == 1) bridge->parts.push_back({bias + vaddr, bias + vaddr + memsz, (flags & 2) != 0, (flags & 1) != 0});
    if (type == 4 /* PT_NOTE */) notes.emplace_back(vaddr, memsz);
    if (type == 0x6474e552 /* PT_GNU_RELRO */) relro_start = bias + vaddr, relro_end = bias + vaddr + memsz;
  }
  // All of an image's notes together are read within the bound of one,
  // so that a host's many images full of notes cannot make a tool slow.
  std::uint64_t notes_read = 0;
  for (const auto& [vaddr, size] : notes) {
    Bytes note;
    if (size > kMaxNotes - notes_read) break;
    notes_read += size;
    if (!note.Load(read, bias + vaddr, size)) continue;
    for (std::uint64_t at = 0; note.Has(at, 12);) {
      std::uint64_t namesz = note.U(at, 4), descsz = note.U(at + 4, 4), type = note.U(at + 8, 4);
      std::uint64_t name_at = at + 12, desc_at = name_at + ((namesz + 3) & ~std::uint64_t{3});
      std::uint64_t next = desc_at + ((descsz + 3) & ~std::uint64_t{3});
      if (namesz > note.Size() || descsz > note.Size() || !note.Has(name_at, namesz)) break;
      bool ours = type == KELBRIDGE_DESCRIPTION_NOTE_TYPE && namesz == sizeof KELBRIDGE_DESCRIPTION_NAME &&
                  std::memcmp(note.At(name_at), KELBRIDGE_DESCRIPTION_NAME, namesz) == 0;
      if (ours) {
        // The descriptor is read again, bounded by what the note gives it.
        std::uint64_t available = note.Has(desc_at, descsz) ? descsz : 0;
        if (!ReadEntries(read, bias + vaddr + desc_at, available, bridge, why) ||
            !CheckDescriptionPart(*bridge, bias + vaddr + desc_at, available, why) ||
            !CheckPlaces(*bridge, relro_start, relro_end, why)) {
          return Found::refused;
        }
        return Found::bridge;
      }
      at = next;
    }
  }
  return Found::nothing;
}

Found ReadPe(const Reader& read, std::uint64_t base, Bridge* bridge, std::string* why) {
  Bytes dos;
  if (!dos.Load(read, base, 64)) return Found::nothing;
  std::uint64_t nt = dos.U(0x3c, 4);
  if (nt > kMaxHeaderOffset) return Found::nothing;
  Bytes headers;
  if (!headers.Load(read, base + nt, 24) || headers.U(0, 4) != 0x4550 /* "PE\0\0" */) return Found::nothing;
  std::uint64_t sections = headers.U(6, 2), optional_size = headers.U(20, 2);
  if (sections == 0 || sections > kMaxSections || optional_size > 0x1000) return Found::nothing;
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header: an optional size of 240 puts it at 264.
  std::uint64_t table_at = 24 + optional_size;
  // Loads again from the same start, now through the end of the section table, so the offsets used
  // above still hold.
  if (!headers.Load(read, base + nt, table_at + sections * 40) || headers.U(24, 2) != 0x20b /* PE32+ */) {
    return Found::nothing;
  }
  std::uint64_t image_size = headers.U(24 + 56, 4);
  std::uint64_t description = 0, available = 0;
  for (std::uint64_t i = 0; i < sections; ++i) {
    std::uint64_t at = table_at + i * 40;
    std::uint64_t size = headers.U(at + 8, 4), rva = headers.U(at + 12, 4), flags = headers.U(at + 36, 4);
    if (rva + size > image_size) continue;  // not the loader's to map
    // The top bit of the flags means writable, 0x20000000 executable.
    bridge->parts.push_back({base + rva, base + rva + size, (flags & 0x80000000u) != 0, (flags & 0x20000000u) != 0});
    // The name field is eight bytes, padded with NULs; comparing the padding as well keeps out a
    // longer name with the same beginning.
    if (std::memcmp(headers.At(at), KELBRIDGE_DESCRIPTION_SECTION "\0\0", 8) == 0) {
      description = base + rva;
      available = size;
    }
  }
  if (description == 0) return Found::nothing;
  // PE has no RELRO range, so an empty one is passed.
  if (!ReadEntries(read, description, available, bridge, why) ||
      !CheckDescriptionPart(*bridge, description, available, why) || !CheckPlaces(*bridge, 0, 0, why)) {
    return Found::refused;
  }
  return Found::bridge;
}

}  // namespace

// Clears bridge first, so nothing from an earlier image remains. The walks fill it as they go, so
// its contents count only when the result is Found::bridge.
Found Read(const Reader& read, std::uint64_t base, Bridge* bridge, std::string* why) {
  *bridge = Bridge{};
  unsigned char magic[4] = {};
  if (!read(base, magic, sizeof magic)) return Found::nothing;
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the E would
  // join \x7f.
  if (std::memcmp(magic, "\x7f" "ELF", 4) == 0) return ReadElf(read, base, bridge, why);
  if (magic[0] == 'M' && magic[1] == 'Z') return ReadPe(read, base, bridge, why);
  return Found::nothing;
}

}  // namespace kelbridge::description
