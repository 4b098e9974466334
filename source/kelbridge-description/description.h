// The switch description of a bridge, read from the bridge's image in a
// process's memory, as the tools see it: the image's own headers (the
// ELF program headers, the PE section table) lead to the description,
// which says where each switch lies.  Nothing is read from a file, so
// the place is the one the image really has.  Written for hostile
// images: every read is bounded and goes through the caller's reader,
// which fails rather than faults on memory that is not there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelbridge::description {

// The switches, in the order of the bridge's own list.
enum Switch {
#define KELBRIDGE_SWITCH(name, initial) k_##name,
#include "kelbridge/frames/switches.inc"
#undef KELBRIDGE_SWITCH
  kSwitchCount
};
extern const char* const kSwitchNames[kSwitchCount];

// Reads `size` bytes at `address` of the process into `out`; false when
// any of them cannot be read.
using Reader = std::function<bool(std::uint64_t address, void* out, std::size_t size)>;

// A part of the image as its headers lay it out, in the process.
struct Part {
  std::uint64_t start = 0, end = 0;
  bool writable = false, executable = false;
};

// traceBufferName, the name of the trace buffer a tool collects from: its
// name in the description, and its size.
extern const char* const kBufferName;
extern const std::uint64_t kBufferNameSize;
// traceLinesDropped, the bridge's count of the lines it could not hand
// over to the buffer named: its name in the description, and its size.
extern const char* const kDroppedName;
extern const std::uint64_t kDroppedSize;

struct Bridge {
  std::uint64_t address[kSwitchCount] = {};  // each switch's byte in the process
  std::uint64_t buffer_name = 0;             // the first of traceBufferName's kBufferNameSize bytes
  std::uint64_t lines_dropped = 0;           // traceLinesDropped's first byte
  std::vector<Part> parts;                   // the image's loaded parts
};

enum class Found {
  nothing,  // no image of ours there, or an image without a description
  bridge,   // a bridge, with every switch in a writable part of its image
  refused,  // a description that cannot be trusted: `why` says what is wrong
};

// Reads the image whose first byte (its ELF or DOS header) lies at `base`.
// A bridge's every switch, and its traceBufferName, lie in a part of this same
// image that its headers make writable and not executable, outside the
// part the loader makes read-only after relocating (ELF RELRO).
Found Read(const Reader& read, std::uint64_t base, Bridge* bridge, std::string* why);

}  // namespace kelbridge::description
