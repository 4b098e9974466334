// Fuzzes the reader of the switch description with any image in memory,
// seeded from the shipped artifacts laid out as their loaders map them: no
// input may make it read outside what the reader lets it read
// (AddressSanitizer), take more than linear time (libFuzzer's -timeout),
// accept a switch outside a writable, not executable part of the image,
// or refuse without saying why.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelbridge-description/description.h"

namespace {
// Where the image lies in the make-believe process: high enough that a
// negative place, or one past the end, falls outside it.
constexpr std::uint64_t kBase = std::uint64_t{1} << 40;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = [data, size](std::uint64_t address, void* out, std::size_t count) {
    if (address < kBase || address - kBase > size || count > size - (address - kBase)) return false;
    std::memcpy(out, data + (address - kBase), count);
    return true;
  };
  kelbridge::description::Bridge bridge;
  std::string why;
  switch (kelbridge::description::Read(read, kBase, &bridge, &why)) {
    case kelbridge::description::Found::nothing:
      break;
    case kelbridge::description::Found::refused:
      if (why.empty()) std::abort();
      break;
    case kelbridge::description::Found::bridge:
      for (std::uint64_t address : bridge.address) {
        bool inside = false;
        for (const auto& part : bridge.parts) {
          inside = inside || (address >= part.start && address < part.end && part.writable && !part.executable);
        }
        if (!inside) std::abort();
      }
      break;
  }
  return 0;
}
