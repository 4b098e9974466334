#include <cstdlib>
#include <cstring>

#include "kelbridge/binding/binding.h"
#include "kelbridge/platform/platform.h"

namespace kelbridge {

namespace {

constexpr const char kInstallKey[] = "SOFTWARE\\Saxilvane\\KEL\\38.0";
constexpr const char kInstallValue[] = "KELTOP";

// The directory buffer: up to 252 bytes of registry data, terminator
// included, and four behind it for "bin" and its terminator.
constexpr unsigned kDirectoryBufferSize = 256;
constexpr unsigned kRegistryReadSize = 252;
constexpr char kBinSuffix[] = "bin";

// Room in the new block beyond the old value: the directory, "bin" and the
// separator take at most 255 bytes of it.
constexpr unsigned kPrefixRoom = 770;

// A read of the search path can race with another thread growing it; after
// this many tries the search path is left as it was.
constexpr int kCopyAttempts = 4;

// Reads KELTOP into `directory`.  A value that is missing, does not fit, or
// has no terminator within the bytes read leaves the directory empty, so
// nothing outside the buffer is ever read or written.
void ReadInstallDirectory(char (&directory)[kDirectoryBufferSize]) {
  directory[0] = '\0';
  platform::RegistryKey key{};
  if (!platform::OpenMachineKey(kInstallKey, &key)) return;
  std::uint32_t size = kRegistryReadSize;
  bool read = platform::QueryKeyValue(key, kInstallValue, directory, &size);
  platform::CloseKey(key);
  bool terminated = read && size <= kRegistryReadSize && std::memchr(directory, '\0', size) != nullptr;
  if (!terminated) directory[0] = '\0';
}

// Builds "<prefix><old search path>" and installs it.  Returns false when
// the search path grew between the size query and the copy.
bool PrependToSearchPath(const char* prefix, std::size_t prefix_length) {
  std::uint32_t old_size = platform::GetSearchPath(nullptr, 0);
  char* block = static_cast<char*>(std::malloc(std::size_t{old_size} + kPrefixRoom));
  if (block == nullptr) return true;  // nothing to be done: leave the path as it is
  std::memcpy(block, prefix, prefix_length);
  char* old_value = block + prefix_length;
  *old_value = '\0';  // stays the end when there was no search path
  std::uint32_t copied = platform::GetSearchPath(old_value, old_size);
  bool fits = old_size == 0 ? copied == 0 : copied < old_size;
  if (fits) platform::SetSearchPath(block);
  std::free(block);
  return fits;
}

}  // namespace

void FixSearchPath() {
  char directory[kDirectoryBufferSize];
  ReadInstallDirectory(directory);
  // "bin" goes at the first zero byte, which stands within the first 252;
  // the separator follows it (the text needs no terminator from here on).
  std::size_t length = std::strlen(directory);
  std::memcpy(directory + length, kBinSuffix, sizeof kBinSuffix - 1);
  length += sizeof kBinSuffix - 1;
  directory[length] = platform::kSearchPathSeparator;
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    if (PrependToSearchPath(directory, length + 1)) return;
  }
}

}  // namespace kelbridge
