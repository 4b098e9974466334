// The scenario host on Linux.  The counters interpose dlopen and dlsym:
// the bridge's calls of both bind to the executable's definitions first.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host.h"

namespace {

std::atomic<long> loads{0};
std::atomic<long> lookups{0};
std::atomic<bool> counting{false};
std::atomic<long> traps{0};
std::atomic<std::uintptr_t> last_trap{0};

using DlopenFn = void* (*)(const char*, int);
using DlsymFn = void* (*)(void*, const char*);

DlopenFn RealDlopen() {
  static DlopenFn real = reinterpret_cast<DlopenFn>(dlvsym(RTLD_NEXT, "dlopen", "GLIBC_2.34"));
  return real;
}
DlsymFn RealDlsym() {
  static DlsymFn real = reinterpret_cast<DlsymFn>(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34"));
  return real;
}

bool IsTargetName(const char* file) {
  return file != nullptr && (std::strcmp(file, "zevek.dll") == 0 ||
                             std::strcmp(file, "vekblas.dll") == 0 ||
                             std::strcmp(file, "NVQuandel.dll") == 0);
}

// The fake dornquil maps every decorated name to "kbt_<name>_<bytes>".
bool IsMappedName(const char* name) {
  if (std::strncmp(name, "kbt_", 4) != 0) return false;
  const char* tail = std::strrchr(name, '_');
  return tail[1] != '\0' && std::strspn(tail + 1, "0123456789") == std::strlen(tail + 1);
}

std::string ExecutableDirectory() {
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  return path.substr(0, path.rfind('/'));
}

void OnTrap(int, siginfo_t*, void* context) {
  // The trap leaves the instruction pointer just behind the one-byte int3.
  auto* uc = static_cast<ucontext_t*>(context);
  last_trap.store(static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]) - 1);
  traps.fetch_add(1);
}

}  // namespace

// A bare name is one load attempt by the platform's search (the bridge then
// walks PATH with full paths, which are not counted again).
extern "C" void* dlopen(const char* file, int mode) {
  if (counting.load() && (mode & RTLD_NOLOAD) == 0 && IsTargetName(file)) loads.fetch_add(1);
  return RealDlopen()(file, mode);
}

extern "C" void* dlsym(void* handle, const char* name) {
  if (counting.load() && IsMappedName(name)) lookups.fetch_add(1);
  return RealDlsym()(handle, name);
}

namespace host {

void* LoadBridge() { return RealDlopen()((ExecutableDirectory() + "/libkelbridge.so").c_str(), RTLD_NOW | RTLD_LOCAL); }

void UnloadBridge(void* bridge) { dlclose(bridge); }

void* BridgeExport(void* bridge, const char* name) { return RealDlsym()(bridge, name); }

// Reads the module's own file and finds the symbol in its .symtab, as a
// debugger does; the flags are local symbols, not exports.
unsigned char* BridgeFlag(void* bridge, const char* name) {
  link_map* map = nullptr;
  if (dlinfo(bridge, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  std::ifstream file(map->l_name, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr)) return nullptr;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    std::size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (std::size_t s = 0; s < count; ++s) {
      if (std::strcmp(strings + symbols[s].st_name, name) == 0) {
        return reinterpret_cast<unsigned char*>(map->l_addr + symbols[s].st_value);
      }
    }
  }
  return nullptr;
}

void InstallCounters(void*) { counting.store(true); }

Counts TakeCounts() { return Counts{loads.exchange(0), lookups.exchange(0)}; }

bool IsLoaded(const char* file_name) {
  void* handle = RealDlopen()(file_name, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

void* LoadedLibraryExport(const char* file_name, const char* name) {
  void* handle = RealDlopen()(file_name, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* address = RealDlsym()(handle, name);
  dlclose(handle);
  return address;
}

std::string CurrentSearchPath() {
  const char* path = std::getenv("PATH");
  return path == nullptr ? "<unset>" : path;
}

void InstallTrapHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnTrap;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &action, nullptr);
}

long TrapCount() { return traps.load(); }
std::uintptr_t LastTrapAddress() { return last_trap.load(); }

}  // namespace host
