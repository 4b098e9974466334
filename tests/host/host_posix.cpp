// The scenario host on Linux.  The counters replace the bridge's global
// offset table entries of dlopen and dlsym, as a profiler would; the flags
// are found through the module's ELF symbol table.
#include <dlfcn.h>
#include <fcntl.h>
#include <elf.h>
#include <execinfo.h>
#include <grp.h>
#include <link.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "symbols/symbols.h"

namespace {

// Raised by the wrappers below from whatever thread the bridge calls on, and swapped back to zero
// by TakeCounts.
std::atomic<long> loads{0};
std::atomic<long> lookups{0};
std::atomic<long> attempts{0};
std::atomic<long> traps{0};
std::atomic<std::uintptr_t> last_trap{0};

using DlopenFn = void* (*)(const char*, int);
using DlsymFn = void* (*)(void*, const char*);
// What the bridge's entries held before: the C library's routines, or a
// sanitizer's interceptors of them.
DlopenFn bridge_dlopen = nullptr;
DlsymFn bridge_dlsym = nullptr;

// Compares the whole string, so a full path ending in one of these names does not match; null is
// let through because dlopen takes it as a request for the main program.
bool IsTargetName(const char* file) {
  return file != nullptr && (std::strcmp(file, "zevek.dll") == 0 ||
                             std::strcmp(file, "vekblas.dll") == 0 ||
                             std::strcmp(file, "NVQuandel.dll") == 0);
}

// A bare name is one load attempt by the platform's search; the bridge then
// walks PATH with full paths, which are not counted again.
void* CountingDlopen(const char* file, int mode) {
  // When a search for vekblas.dll fails by bare name and then tries two directories of PATH, loads
  // grows by 1 and attempts by 3.
  if (IsTargetName(file)) loads.fetch_add(1);
  attempts.fetch_add(1);
  return bridge_dlopen(file, mode);
}

void* CountingDlsym(void* handle, const char* name) {
  lookups.fetch_add(1);
  return bridge_dlsym(handle, name);
}

// The dynamic section's addresses, relocated by the loader or not.
template <typename T>
T* Table(const link_map* map, ElfW(Addr) address) {
  // An address below the load base can only be an offset that was not relocated. With the base at
  // 0x7f0000000000, 0x3a0 becomes 0x7f00000003a0, while 0x7f00000003a0 is kept as it is.
  return reinterpret_cast<T*>(address < map->l_addr ? map->l_addr + address : address);
}

// Replaces the module's relocated entry for `routine`; returns the old one.
void* PatchImport(const link_map* map, const char* routine, void* replacement) {
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  // The tags may come in any order, so all the tables are gathered before any relocation is looked
  // at.
  for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB: symbols = Table<const ElfW(Sym)>(map, entry->d_un.d_ptr); break;
      case DT_STRTAB: strings = Table<const char>(map, entry->d_un.d_ptr); break;
      // Calls through the procedure linkage table have their relocations here; an import reached
      // straight through the offset table has its own under DT_RELA, so both are searched. The
      // sizes are in bytes: 48 stands for two entries of 24.
      case DT_JMPREL: tables[0] = Table<const ElfW(Rela)>(map, entry->d_un.d_ptr); break;
      case DT_PLTRELSZ: sizes[0] = entry->d_un.d_val; break;
      case DT_RELA: tables[1] = Table<const ElfW(Rela)>(map, entry->d_un.d_ptr); break;
      case DT_RELASZ: sizes[1] = entry->d_un.d_val; break;
      default: break;
    }
  }
  void* old = nullptr;
  for (int t = 0; t < 2; ++t) {
    for (std::size_t i = 0; tables[t] != nullptr && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& rela = tables[t][i];
      unsigned type = ELF64_R_TYPE(rela.r_info);
      // These two kinds fill a slot with the plain address of a symbol, which is what can be
      // swapped for another routine.
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      if (std::strcmp(strings + symbols[ELF64_R_SYM(rela.r_info)].st_name, routine) != 0) continue;
      auto* slot = reinterpret_cast<void**>(map->l_addr + rela.r_offset);
      // The loader may have made the offset table read-only after relocating it. mprotect wants
      // the start of a page, so a slot at 0x5fd8 with pages of 4096 bytes gives 0x5000; the page
      // stays writable afterwards.
      long page = sysconf(_SC_PAGESIZE);
      auto start = reinterpret_cast<std::uintptr_t>(slot) & ~static_cast<std::uintptr_t>(page - 1);
      mprotect(reinterpret_cast<void*>(start), static_cast<std::size_t>(page), PROT_READ | PROT_WRITE);
      // LoadBridge binds with RTLD_NOW, so the slot already holds the routine. Under lazy binding
      // it would hold the way into the resolver, which would write over the replacement at the
      // first call.
      old = *slot;
      *slot = replacement;
    }
  }
  // Null when the module does not import the routine; with a slot in both tables, the value found
  // in the later one.
  return old;
}

// Gives the directory without a closing slash, and an empty string when the link cannot be read.
// readlink sets no terminator, so the length it returns bounds the string.
std::string ExecutableDirectory() {
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  return path.substr(0, path.rfind('/'));
}

void OnTrap(int, siginfo_t*, void* context) {
  // The trap leaves the instruction pointer just behind the one-byte int3.
  auto* uc = static_cast<ucontext_t*>(context);
  // The address is stored before the count goes up, so whoever sees the new count also sees its
  // address. The context is left unchanged, and the thread therefore goes on behind the int3.
  last_trap.store(static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]) - 1);
  traps.fetch_add(1);
}

}  // namespace

namespace host {

void* LoadBridge() { return dlopen((ExecutableDirectory() + "/libkelbridge.so").c_str(), RTLD_NOW | RTLD_LOCAL); }

void UnloadBridge(void* bridge) { dlclose(bridge); }

bool BridgeIsLoaded() {
  // RTLD_NOLOAD gives a handle only for a library already mapped, but that handle counts as a
  // reference; unless it is closed, a later UnloadBridge would not unmap the bridge.
  void* handle = dlopen((ExecutableDirectory() + "/libkelbridge.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

void* BridgeExport(void* bridge, const char* name) { return dlsym(bridge, name); }

// Reads the module's own file and finds the flag in its .symtab, as a
// debugger does; the flags are local symbols, not exports.
unsigned char* BridgeFlag(void* bridge, const char* name, std::size_t size) {
  link_map* map = nullptr;
  if (dlinfo(bridge, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  std::vector<unsigned char> bytes;
  kelbridge::symbols::SymbolFile file;
  std::uint64_t offset = 0;
  std::string error;
  // Each step runs only when the one before it succeeded. The file is opened anew by the path the
  // loader recorded, so it must still be the one that was loaded for the offset to fit the mapped
  // image.
  if (!kelbridge::symbols::ReadFile(map->l_name, &bytes, &error) || !file.Load(std::move(bytes), map->l_name, &error) ||
      !file.FindByte(name, &offset, &error, size)) {
    return nullptr;
  }
  return reinterpret_cast<unsigned char*>(map->l_addr + offset);
}

// Call this once for a loaded bridge: a second call would take the counting wrappers for the old
// entries, and each wrapper would then call itself without end.
void InstallCounters(void* bridge) {
  link_map* map = nullptr;
  if (dlinfo(bridge, RTLD_DI_LINKMAP, &map) != 0) return;
  bridge_dlopen = reinterpret_cast<DlopenFn>(PatchImport(map, "dlopen", reinterpret_cast<void*>(CountingDlopen)));
  bridge_dlsym = reinterpret_cast<DlsymFn>(PatchImport(map, "dlsym", reinterpret_cast<void*>(CountingDlsym)));
}

// The values are given by position and must follow the order of the fields in Counts. Each counter
// is swapped on its own, so a call made meanwhile may fall partly into the next count.
Counts TakeCounts() { return Counts{loads.exchange(0), lookups.exchange(0), attempts.exchange(0)}; }

bool IsLoaded(const char* file_name) {
  void* handle = dlopen(file_name, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

void* LoadedLibraryExport(const char* file_name, const char* name) {
  void* handle = dlopen(file_name, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  // The address outlives the handle closed below only as long as whoever loaded the library keeps
  // it loaded.
  void* address = dlsym(handle, name);
  dlclose(handle);
  return address;
}

std::string CurrentSearchPath() {
  const char* path = std::getenv("PATH");
  return path == nullptr ? "<unset>" : path;
}

void SetSearchPath(const std::string& value) { setenv("PATH", value.c_str(), 1); }

// Adds the symbol's size to `start`, which must therefore be the routine's first byte: 0x1000 with
// a size of 0x40 gives 0x1040, the first byte behind it. Zero means that no symbol was found.
std::uintptr_t RoutineEnd(void* start) {
  Dl_info info{};
  void* entry = nullptr;
  if (dladdr1(start, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return 0;
  return reinterpret_cast<std::uintptr_t>(start) + static_cast<const ElfW(Sym)*>(entry)->st_size;
}

bool StackWalkReachesHost(void* bridge) {
  link_map* map = nullptr;
  if (dlinfo(bridge, RTLD_DI_LINKMAP, &map) != 0) return false;
  void* frames[64];
  int count = backtrace(frames, 64);
  Dl_info self{};
  dladdr(reinterpret_cast<void*>(&StackWalkReachesHost), &self);
  bool in_bridge = false;
  // Frames come innermost first. Those before the bridge are passed over, so host, bridge, bridge,
  // host gives true, while a stack without the bridge gives false. A frame of no known module has
  // a null base and fails the comparison.
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    void* base = dladdr(frames[i], &info) != 0 ? info.dli_fbase : nullptr;
    if (base == reinterpret_cast<void*>(map->l_addr)) {
      in_bridge = true;
    } else if (in_bridge) {
      return base == self.dli_fbase;  // the first frame past the bridge: the caller
    }
  }
  return false;
}

void InstallTrapHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnTrap;
  // Without SA_SIGINFO the handler would not be given the context it reads the instruction pointer
  // from.
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &action, nullptr);
}

long TrapCount() { return traps.load(); }
std::uintptr_t LastTrapAddress() { return last_trap.load(); }

}  // namespace host

namespace host {

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

std::uint64_t MemoryInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the figure in units of 1024 bytes: "VmRSS: 5120 kB" becomes 5242880.
    // strtoull skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Runs a program of the host's directory with `arguments` and waits: its
// exit status, or -1.
int RunBeside(const std::string& program, const std::vector<std::string>& arguments) {
  std::string path = ExecutableDirectory() + "/" + program;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Text still in the buffers is written now, so that it comes before the child's own output.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit keeps the child from running the host's exit routines.
    // The caller sees this as status 127, and a child ended by a signal as -1.
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// The collector that RunTraceTool left running, or 0. Until it is waited for, the system does not
// give its pid to another process.
pid_t last_collector = 0;
}  // namespace

int StopCollector() {
  // The test for 0 matters: kill with pid 0 would interrupt the host's whole process group.
  if (last_collector == 0 || kill(last_collector, SIGINT) != 0) return -1;
  int status = 0;
  if (waitpid(last_collector, &status, 0) != last_collector) return -1;
  last_collector = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunTraceTool(const std::vector<std::string>& arguments, bool on_self) {
  std::vector<std::string> all;
  if (on_self) all = {"--pid", std::to_string(getpid())};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::string path = ExecutableDirectory() + "/kelbridge-trace";
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& argument : all) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int report[2];
  // Both ends close at exec, so the tool keeps only the copy that dup2 puts on its standard
  // output, which does not inherit the flag.
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(report[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the host held this end open, the reading loop below would never see the end of the
  // report.
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    return -1;
  }
  // The tool's report, passed on line by line: a tool that goes on
  // collecting says so last and is left to run.
  FILE* lines = fdopen(report[0], "r");
  char line[4096];
  while (lines != nullptr && std::fgets(line, sizeof line, lines) != nullptr) {
    std::fputs(line, stdout);
    if (std::strncmp(line, "collecting ", 11) == 0) {
      if (const char* collectors = std::getenv("KBT_COLLECTORS")) {
        // Appended, one pid to a line, so that several collectors can be listed in the same file.
        std::ofstream(collectors, std::ios::app) << child << "\n";
      }
      std::fclose(lines);
      last_collector = child;
      return kCollecting;
    }
  }
  if (lines != nullptr) std::fclose(lines);
  int status = 0;
  // Waited for only after the report has been read to its end: a tool blocked on a full pipe would
  // otherwise never exit.
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace host

namespace host {

void DieAbruptly(bool crash) {
  if (crash) {
    // Puts back the default action, so that a handler installed earlier, such as a sanitizer's,
    // cannot catch the fault and end the process in its own way.
    signal(SIGSEGV, SIG_DFL);
    // An address that is never mapped, through a pointer the compiler
    // cannot see through: the store is made, not dropped as unreachable
    // (nor reported as a null store by a sanitizer).
    static int* volatile nowhere = reinterpret_cast<int*>(16);
    *nowhere = 1;
  }
  // SIGKILL cannot be caught or ignored; the _exit behind it keeps the promise not to return.
  raise(SIGKILL);
  _exit(99);
}

}  // namespace host

namespace host {

// Each copy's writable parts, as its file's writable segments say, at the
// base of the copy's first mapping.
std::vector<Part> SnapshotBridges() {
  std::ifstream maps("/proc/self/maps");
  std::vector<Part> parts;
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    unsigned major = 0, minor = 0;
    int path_at = 0;
    // The %n is not among the seven conversions counted. Only a mapping at file offset 0 is taken,
    // which gives one line for each copy and makes `start` its load base.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu %n", &start, &end, perms, &offset, &major, &minor, &inode,
                    &path_at) < 7 || offset != 0 || path_at <= 0) {
      continue;
    }
    std::string path = line.substr(static_cast<std::size_t>(path_at));
    if (path.substr(path.rfind('/') + 1).rfind("libkelbridge.so", 0) != 0) continue;
    std::vector<unsigned char> bytes;
    kelbridge::symbols::SymbolFile file;
    std::string error;
    // When this variable is set, its file gives the layout for every copy found, so its writable
    // segments must lie where those of the mapped copies do.
    const char* genuine = std::getenv("KBT_GENUINE_BRIDGE");
    std::string layout = genuine != nullptr ? genuine : path;
    if (!kelbridge::symbols::ReadFile(layout.c_str(), &bytes, &error) || !file.Load(std::move(bytes), layout, &error)) {
      continue;
    }
    for (const auto& [from, to] : file.WritableParts()) {
      // `to` is exclusive: a part from 0x4000 to 0x4100 yields 256 bytes, read at the base plus
      // 0x4000.
      Part part{start, start + from, std::vector<unsigned char>(to - from)};
      std::memcpy(part.bytes.data(), reinterpret_cast<const void*>(start + from), to - from);
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

// The loader knows a loaded file again by its device and inode, so `path` must be a separate file;
// a link to the bridge would only give another reference to it.
void* LoadBridgeCopy(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

bool ReplaceBridgeFile(const std::string& path) {
  // Only the directory entry changes: the loaded bridge stays mapped from its old inode. Both
  // paths must be on one file system, and `path` is gone afterwards.
  return std::rename(path.c_str(), (ExecutableDirectory() + "/libkelbridge.so").c_str()) == 0;
}

}  // namespace host

namespace host {

void CloseInheritedDescriptors() {
  for (int fd = 3; fd < 1024; ++fd) close(fd);
}

bool ReplaceStandardOutput(const std::string& data) {
  // Sends what is still buffered to the old output before the descriptor changes its meaning.
  std::fflush(stdout);
  if (data.empty()) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    bool moved = null >= 0 && dup2(null, 1) == 1;
    if (null >= 0) close(null);
    return moved;
  }
  close(1);
  // open takes the lowest free descriptor, which is 1 only while descriptor 0 is in use; otherwise
  // the result is false.
  return open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) == 1;
}

int RunChildHost(const std::vector<std::string>& steps) { return RunBeside("scenario_host", steps); }

bool MapBridgeFile() {
  int fd = open((ExecutableDirectory() + "/libkelbridge.so").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) return false;
  void* view = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping outlives its descriptor and is left in place until the process ends.
  close(fd);
  return view != MAP_FAILED;
}

long StartOrphan(int seconds) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // The child never calls exec, so it holds even close-on-exec descriptors; a reader of an
    // inherited pipe sees no end before the sleep is over.
    sleep(static_cast<unsigned>(seconds));
    _exit(0);
  }
  return child;
}

}  // namespace host

namespace host {

bool SignalParent(bool stop) { return kill(getppid(), stop ? SIGSTOP : SIGCONT) == 0; }

bool LockShared(const std::string& path) {
  // The lock belongs to the open file, so the descriptor is kept between calls and closing it lets
  // the lock go. One file is held at a time, and flock waits while another holder has it
  // exclusively.
  static int locked = -1;
  if (locked >= 0) close(locked);
  locked = -1;
  if (path.empty()) return true;
  locked = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return locked >= 0 && flock(locked, LOCK_SH) == 0;
}

void* MapTraceBuffer(const char* name, std::size_t* size) {
  int fd = open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat info {};
  // MAP_SHARED makes the host's writes visible to the others that map the buffer. *size is left
  // untouched when the file cannot be opened.
  void* memory = fstat(fd, &info) == 0 ? mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  *size = static_cast<std::size_t>(info.st_size);
  return memory == MAP_FAILED ? nullptr : memory;
}

void ExecuteSelf(const std::vector<std::string>& steps) {
  std::vector<std::string> words = {"scenario_host"};
  words.insert(words.end(), steps.begin(), steps.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // exec throws away the C runtime's buffers, so pending output has to be written first.
  std::fflush(nullptr);
  execv("/proc/self/exe", argv.data());
}

// Existing mappings stay, but touching their pages past the new end raises SIGBUS.
bool TruncateTraceBuffer(const char* name) { return truncate(name, 0) == 0; }

std::uint64_t ThreadId() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

bool DebuggerPresent() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // TracerPid is 0 when nothing traces the process, otherwise the pid of the tracer.
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

unsigned HeapCheckFlags() { return 0; }

void DebugOutput(const char*) {}

bool CrashIntoFilter(int) { return false; }

bool ChangeUser(unsigned id) {
  // The user goes last: once root is given up, the process may no longer change its groups. A
  // failure stops the chain but does not undo the steps already made.
  return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(id)) == 0 && setuid(static_cast<uid_t>(id)) == 0;
}

}  // namespace host
