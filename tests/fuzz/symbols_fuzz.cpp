// Fuzzes the symbol reader with any file bytes, seeded from the shipped
// artifacts: no input may make it read outside the file (AddressSanitizer),
// take more than linear time (libFuzzer's -timeout), or accept a switch
// that does not lie in a writable part of the image.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelbridge-symbols/symbols.h"

namespace {
const char* const kNames[] = {"traceVekCalls", "traceGetSetCalls", "traceEnterNext", "breakOnExitCockup",
                              "traceFlushLines"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelbridge::symbols::SymbolFile file;
  std::string error;
  if (!file.Load(std::vector<unsigned char>(data, data + size), "input", &error)) {
    if (error.empty()) std::abort();  // every refusal says why
    return 0;
  }
  for (const char* name : kNames) {
    std::uint64_t offset = 0;
    error.clear();
    if (file.FindByte(name, &offset, &error)) {
      if (!file.IsWritable(offset, 1)) std::abort();
    } else if (error.find(name) == std::string::npos && error.find("input") == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
