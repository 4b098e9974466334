// Fuzzes the search-path repair and the library search over the POSIX
// platform layer: any KELTOP bytes, stored as any kind of file, and any
// search path.  The environment and dlopen are wrapped at link time
// (--wrap), so every run starts from a clean PATH and no library is ever
// opened; what the code under test asks of them is checked against a
// model built here from the input alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "../golden/installation.h"
#include "kelbridge/binding/binding.h"
#include "kelbridge/platform/platform.h"

// The binding core's one import from dornquil, linked in with the core;
// the repair and the search never map a name.
extern "C" const char* cf_DllFcn(const char*) { return nullptr; }

namespace {

std::optional<std::string> path;       // the wrapped environment's PATH
std::vector<std::string> opened;       // what dlopen was asked for
std::string key_directory;             // the KELTOP key in the stand-in
std::string value_file;                // its KELTOP value
std::string registry_root;             // the stand-in, removed at exit

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

enum class Kind { regular, fifo, directory, symlink, missing, kCount };

void StoreValue(Kind kind, const std::string& bytes) {
  unlink(value_file.c_str());
  rmdir(value_file.c_str());
  std::string target = key_directory + "/../target";
  switch (kind) {
    case Kind::symlink:
    case Kind::regular: {
      const std::string& file = kind == Kind::regular ? value_file : target;
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        Fail("cannot write the value");
      }
      close(fd);
      if (kind == Kind::symlink && symlink(target.c_str(), value_file.c_str()) != 0) Fail("symlink");
      break;
    }
    case Kind::fifo: mkfifo(value_file.c_str(), 0600); break;
    case Kind::directory: mkdir(value_file.c_str(), 0700); break;
    default: break;
  }
}

// The directory a repair puts in front: the value's text when it is a
// readable regular file of at most 252 bytes with a terminator among them.
std::string ExpectedDirectory(Kind kind, const std::string& bytes) {
  bool readable = kind == Kind::regular || kind == Kind::symlink;
  if (!readable || bytes.size() > 252 || bytes.find('\0') == std::string::npos) return "";
  return bytes.substr(0, bytes.find('\0'));
}

// The candidates a search of `search` tries after the bare name: each
// distinct non-empty entry once, in the order of first occurrence, left
// out when its full path could not be built.
std::vector<std::string> ExpectedCandidates(const std::string& search, const char* file) {
  std::vector<std::string> candidates{file};
  std::set<std::string> seen;
  std::size_t longest = PATH_MAX - 2 - std::strlen(file);
  for (std::size_t at = 0; at <= search.size();) {
    std::size_t end = search.find(':', at);
    if (end == std::string::npos) end = search.size();
    std::string entry = search.substr(at, end - at);
    if (!entry.empty() && entry.size() <= longest && seen.insert(entry).second) {
      candidates.push_back(entry + "/" + file);
    }
    at = end + 1;
  }
  return candidates;
}

}  // namespace

extern "C" {
char* __real_getenv(const char* name);
int __real_setenv(const char* name, const char* value, int overwrite);

char* __wrap_getenv(const char* name) {
  if (std::strcmp(name, "PATH") != 0) return __real_getenv(name);
  return path ? path->data() : nullptr;
}

int __wrap_setenv(const char* name, const char* value, int) {
  if (std::strcmp(name, "PATH") != 0) Fail("setenv of another variable");
  path = value;
  return 0;
}

void* __wrap_dlopen(const char* file, int) {
  opened.emplace_back(file);
  return nullptr;
}

int LLVMFuzzerInitialize(int*, char***) {
  char root[] = "/tmp/kelbridge-fuzz-XXXXXX";
  if (mkdtemp(root) == nullptr) Fail("mkdtemp");
  // Gone when the runs end; a broken invariant aborts and leaves it to see.
  registry_root = root;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(registry_root, ignored);
  });
  __real_setenv("KELBRIDGE_REGISTRY", root, 1);
  key_directory = std::string(root) + "/HKEY_LOCAL_MACHINE";
  mkdir(key_directory.c_str(), 0700);
  key_directory += '/';
  // Each part of the key a directory below the last.
  for (const char* c = GOLDEN_INSTALL_KEY;; ++c) {
    if (*c == '\\' || *c == '\0') mkdir(key_directory.c_str(), 0700);
    if (*c == '\0') break;
    key_directory += *c == '\\' ? '/' : *c;
  }
  value_file = key_directory + "/KELTOP";
  return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto kind = static_cast<Kind>(input.ConsumeIntegralInRange<int>(0, static_cast<int>(Kind::kCount) - 1));
  std::string value = input.ConsumeRandomLengthString(400);
  bool has_path = input.ConsumeBool();
  // Repeats reach the variable limit with short inputs.
  int repeats = 1 << (4 * input.ConsumeIntegralInRange<int>(0, 3));
  std::string piece = input.ConsumeRemainingBytesAsString();
  piece.erase(std::remove(piece.begin(), piece.end(), '\0'), piece.end());
  std::string old_path;
  for (int i = 0; i < repeats && old_path.size() < 40000; ++i) old_path += piece;

  StoreValue(kind, value);
  path.reset();
  if (has_path) path = old_path;

  kelbridge::FixSearchPath();

  std::string prefix = ExpectedDirectory(kind, value) + "bin:";
  std::string wanted = prefix + (has_path ? old_path : "");
  if (wanted.size() > kelbridge::platform::kMaxSearchPathLength) {
    if (path != (has_path ? std::optional<std::string>(old_path) : std::nullopt)) {
      Fail("a value past the limit changed the search path");
    }
  } else if (path != wanted) {
    Fail("the repaired search path is not the directory, bin and the old path");
  }

  opened.clear();
  kelbridge::platform::LoadLibraryByName("vekblas.dll");
  if (opened != ExpectedCandidates(path.value_or(""), "vekblas.dll")) {
    Fail("the search did not try each distinct entry once, in order");
  }
  return 0;
}
}
