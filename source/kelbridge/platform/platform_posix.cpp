// The POSIX side of the seam.  The registry is a directory tree: each key
// is a directory below <root>/HKEY_LOCAL_MACHINE ('\' in a key path becomes
// '/'), each value a file holding the value's data bytes exactly, a text
// value with its terminating zero byte.  The root is $KELBRIDGE_REGISTRY,
// or /etc/kelbridge/registry when that is not set.
//
// In secure-execution mode (a set-user-ID or set-group-ID host, or one
// with file capabilities) the caller's environment must not choose what
// is mapped into the process: PATH is not searched and KELBRIDGE_REGISTRY
// is not read, as the loader itself ignores LD_LIBRARY_PATH there.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kelbridge/platform/c_runtime.h"
#include "kelbridge/platform/platform.h"
#include "kelbridge/platform/platform_posix.h"

namespace kelbridge::platform {

namespace {

constexpr const char kDefaultRegistryRoot[] = "/etc/kelbridge/registry";
constexpr const char kMachineHive[] = "/HKEY_LOCAL_MACHINE/";
constexpr const char kSearchPathName[] = "PATH";

// Builds a file path piece by piece in a fixed buffer; a piece that does
// not fit makes the whole path fail rather than be cut.
class PathBuilder {
 public:
  bool Append(const char* text, std::size_t length, char from = '\0', char to = '\0') {
    if (used_ + length + 1 > sizeof text_) return false;
    for (std::size_t i = 0; i < length; ++i) text_[used_ + i] = text[i] == from ? to : text[i];
    used_ += length;
    text_[used_] = '\0';
    return true;
  }
  bool Append(const char* text) { return Append(text, std::strlen(text)); }
  const char* c_str() const { return text_; }

 private:
  char text_[PATH_MAX] = {};
  std::size_t used_ = 0;
};

void* OpenIn(const char* directory, std::size_t length, const char* file_name) {
  PathBuilder candidate;
  if (!candidate.Append(directory, length) || !candidate.Append("/") ||
      !candidate.Append(file_name)) {
    return nullptr;
  }
  return dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The entries of a search path that have not occurred before in it.  Each
// failed load adds one more copy of the same prefix, so a library that
// stays missing would otherwise have its directory tried once per copy.
// The seen entries are kept in an open-addressing table of offsets into
// the path, sized for the path at hand; without memory for one, every
// entry is tried.
class DistinctEntries {
 public:
  explicit DistinctEntries(const char* path) : path_(path) {
    std::size_t entries = 1;
    for (const char* c = path; (c = std::strchr(c, ':')) != nullptr; ++c) ++entries;
    capacity_ = 1;
    while (capacity_ < 2 * entries) capacity_ *= 2;
    table_ = static_cast<std::uint32_t*>(std::calloc(capacity_, sizeof *table_));
  }
  ~DistinctEntries() { std::free(table_); }
  DistinctEntries(const DistinctEntries&) = delete;
  DistinctEntries& operator=(const DistinctEntries&) = delete;

  // True the first time an entry of these bytes is offered.  The repeats
  // that failed repairs make stand next to each other: those are caught
  // without hashing.
  bool IsNew(const char* entry, std::size_t length) {
    bool repeat = length == previous_length_ && std::memcmp(entry, previous_, length) == 0;
    previous_ = entry;
    previous_length_ = length;
    if (repeat) return false;
    if (table_ == nullptr) return true;
    std::size_t i = Hash(entry, length) & (capacity_ - 1);
    for (; table_[i] != 0; i = (i + 1) & (capacity_ - 1)) {
      const char* seen = path_ + (table_[i] - 1);
      if (std::strncmp(seen, entry, length) == 0 && (seen[length] == ':' || seen[length] == '\0')) {
        return false;
      }
    }
    table_[i] = static_cast<std::uint32_t>(entry - path_) + 1;
    return true;
  }

 private:
  static std::size_t Hash(const char* text, std::size_t length) {
    std::size_t hash = 14695981039346656037u;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211u;
    return hash;
  }

  const char* path_;
  const char* previous_ = nullptr;
  std::size_t previous_length_ = 0;
  std::size_t capacity_ = 0;
  std::uint32_t* table_ = nullptr;
};

}  // namespace

// A bare-name dlopen searches the loader's standard places but not PATH
// (and ignores changes to LD_LIBRARY_PATH made after start), so the
// directories of PATH are walked here, as the Windows loader walks them,
// each distinct one once.  Empty entries are skipped rather than taken as
// the current directory.  A privileged host gets the loader's own search
// only.
void* LoadLibraryByName(const char* file_name) {
  if (void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL)) return handle;
  if (InSecureExecution()) return nullptr;
  const char* path = std::getenv(kSearchPathName);
  if (path == nullptr) return nullptr;
  DistinctEntries distinct(path);
  // A directory too long to hold the file's full path is not tried.
  const std::size_t longest = PATH_MAX - 2 - std::strlen(file_name);
  for (const char* entry = path; *entry != '\0';) {
    std::size_t length = std::strcspn(entry, ":");
    if (length > 0 && length <= longest && distinct.IsNew(entry, length)) {
      if (void* handle = OpenIn(entry, length, file_name)) return handle;
    }
    entry += length;
    if (*entry == ':') ++entry;
  }
  return nullptr;
}

// Always the library's own handle: a process-wide lookup would find
// whatever the host defines under the name, the bridge's exports included.
void* FindRoutine(void* library, const char* name) { return dlsym(library, name); }

bool InSecureExecution() { return getauxval(AT_SECURE) != 0; }

const char* RegistryRoot() {
  const char* root = secure_getenv("KELBRIDGE_REGISTRY");
  return root != nullptr && *root != '\0' ? root : kDefaultRegistryRoot;
}

bool OpenMachineKey(const char* path, RegistryKey* key) {
  const char* root = RegistryRoot();
  PathBuilder directory;
  if (!directory.Append(root) || !directory.Append(kMachineHive) ||
      !directory.Append(path, std::strlen(path), '\\', '/')) {
    return false;
  }
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  *key = static_cast<RegistryKey>(fd);
  return true;
}

bool QueryKeyValue(RegistryKey key, const char* value, char* buffer, std::uint32_t* size) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for a writer;
  // anything but a regular file then counts as missing below.
  int fd = openat(static_cast<int>(key), value, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool fits = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<std::uint64_t>(info.st_size) <= *size;
  std::size_t wanted = fits ? static_cast<std::size_t>(info.st_size) : 0;
  std::size_t total = 0;
  while (fits && total < wanted) {
    ssize_t got = read(fd, buffer + total, wanted - total);
    if (got <= 0) {
      fits = false;
      break;
    }
    total += static_cast<std::size_t>(got);
  }
  close(fd);
  *size = fits ? static_cast<std::uint32_t>(total)
               : static_cast<std::uint32_t>(info.st_size > 0 ? info.st_size : 0);
  return fits;
}

void CloseKey(RegistryKey key) { close(static_cast<int>(key)); }

std::uint32_t GetSearchPath(char* buffer, std::uint32_t size) {
  const char* value = std::getenv(kSearchPathName);
  if (value == nullptr) return 0;
  std::size_t needed = std::strlen(value) + 1;
  if (buffer == nullptr || needed > size) return static_cast<std::uint32_t>(needed);
  std::memcpy(buffer, value, needed);
  return static_cast<std::uint32_t>(needed - 1);
}

void SetSearchPath(const char* value) { setenv(kSearchPathName, value, 1); }

void WriteErrorLine(const char* line) {
  KELBRIDGE_FPRINTF(stderr, "%s", line);
  std::fflush(stderr);
}

void* MapSharedMemory(const char* name, std::size_t* size) {
  int saved = errno;
  void* mapped = nullptr;
  int fd = open(name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    void* at = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) {
      mapped = at;
      *size = static_cast<std::size_t>(info.st_size);
    }
  }
  if (fd >= 0) close(fd);
  errno = saved;
  return mapped;
}

void UnmapSharedMemory(void* address, std::size_t size) {
  int saved = errno;
  munmap(address, size);
  errno = saved;
}

void WakeWaiters(void* address) {
  int saved = errno;
  syscall(SYS_futex, address, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  errno = saved;
}

bool ProvideSharedMemory(void* address, std::size_t bytes) {
  // A populating write fault that fails comes back as an error, not as a
  // bus error (Linux 5.14 and later; older ones refuse the advice).
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE
  int saved = errno;
  bool provided = madvise(address, bytes, kPopulateWrite) == 0;
  errno = saved;
  return provided;
}

std::uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

namespace {

// Each thread's id, asked of the kernel once: gettid is a system call,
// several times the cost of a trace line.  A forked child's one thread
// inherits its parent's copy, so the child forgets it.
constinit thread_local pid_t cachedThreadId = 0;
constinit int forgetRegistered = 0;

void ForgetThreadId() { cachedThreadId = 0; }

}  // namespace

std::uint64_t CurrentThreadId() {
  if (cachedThreadId == 0) [[unlikely]] {
    if (__atomic_exchange_n(&forgetRegistered, 1, __ATOMIC_ACQ_REL) == 0) pthread_atfork(nullptr, nullptr, ForgetThreadId);
    cachedThreadId = static_cast<pid_t>(syscall(SYS_gettid));
  }
  return static_cast<std::uint64_t>(cachedThreadId);
}

void* AllocateBlock(std::size_t size) { return std::malloc(size); }
void FreeBlock(void* block) { std::free(block); }

}  // namespace kelbridge::platform
