#include <cstring>

#include "kelbridge/binding/binding.h"
#include "kelbridge/version.h"
#include "kelbridge/platform/platform.h"

namespace kelbridge {

constexpr char kInstallKey[] = KELBRIDGE_INSTALL_KEY;
constexpr char kInstallValueName[] = "KELTOP";

namespace {

// The directory buffer (kInstallDirectorySize): up to 252 bytes of
// registry data, terminator included, and four behind it for "bin" and
// its terminator.
constexpr unsigned kRegistryReadSize = 252;
constexpr char kBinSuffix[] = "bin";

// Room in the new block beyond the old value: the directory, "bin" and the
// separator take at most 255 bytes of it.
constexpr unsigned kPrefixRoom = 770;

// A read of the search path can race with another thread growing it; after
// this many tries the search path is left as it was.
constexpr int kCopyAttempts = 4;

// Whether the copy of step two saw the value that the size query measured,
// or one no larger.  A copy that gave nothing although the size query saw
// a value is taken as a failed read, not an empty value, so that a failure
// never turns the old search path into the prefix alone.
bool CopyFits(std::uint32_t old_size, std::uint32_t copied) {
  if (old_size == 0) return copied == 0;
  if (copied == 0) return old_size == 1;  // an empty value reads as 0
  return copied < old_size;
}

enum class Outcome { done, retry };

// Builds "<prefix><old search path>" and installs it, unless the result
// would pass the platform's limit for one variable.  Retries when the
// search path changed between the size query and the copy.
Outcome PrependToSearchPath(const char* prefix, std::size_t prefix_length) {
  std::uint32_t old_size = platform::GetSearchPath(nullptr, 0);
  char* block = static_cast<char*>(platform::AllocateBlock(std::size_t{old_size} + kPrefixRoom));
  if (block == nullptr) return Outcome::done;  // nothing to be done: leave the path as it is
  std::memcpy(block, prefix, prefix_length);
  char* old_value = block + prefix_length;
  *old_value = '\0';  // stays the end when there was no search path
  std::uint32_t copied = platform::GetSearchPath(old_value, old_size);
  bool fits = CopyFits(old_size, copied);
  if (fits && prefix_length + copied <= platform::kMaxSearchPathLength) platform::SetSearchPath(block);
  platform::FreeBlock(block);
  return fits ? Outcome::done : Outcome::retry;
}

}  // namespace

// Reads KELTOP into `directory`.  A value that is missing, does not fit, or
// has no terminator within the bytes read leaves the directory empty, so
// nothing outside the buffer is ever read or written.
InstallValue ReadInstallDirectory(char (&directory)[kInstallDirectorySize]) {
  directory[0] = '\0';
  platform::RegistryKey key{};
  if (!platform::OpenMachineKey(kInstallKey, &key)) return InstallValue::no_key;
  std::uint32_t size = kRegistryReadSize;
  bool read = platform::QueryKeyValue(key, kInstallValueName, directory, &size);
  platform::CloseKey(key);
  InstallValue outcome = InstallValue::found;
  if (!read) {
    outcome = size > kRegistryReadSize ? InstallValue::too_long : InstallValue::no_value;
  } else if (size > kRegistryReadSize) {
    outcome = InstallValue::too_long;
  } else if (std::memchr(directory, '\0', size) == nullptr) {
    outcome = InstallValue::no_terminator;
  }
  if (outcome != InstallValue::found) directory[0] = '\0';
  return outcome;
}

void FixSearchPath() {
  char directory[kInstallDirectorySize];
  ReadInstallDirectory(directory);
  // "bin" goes at the first zero byte, which stands within the first 252;
  // the separator follows it (the text needs no terminator from here on).
  std::size_t length = std::strlen(directory);
  std::memcpy(directory + length, kBinSuffix, sizeof kBinSuffix - 1);
  length += sizeof kBinSuffix - 1;
  directory[length] = platform::kSearchPathSeparator;
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    if (PrependToSearchPath(directory, length + 1) == Outcome::done) return;
  }
}

}  // namespace kelbridge
