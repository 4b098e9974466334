// The scenario host on Windows.  The counters replace the bridge's import
// address table entries of LoadLibraryA and GetProcAddress, as a profiler
// would; the flags are found through the DLL's COFF symbol table.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "symbols/symbols.h"

namespace {

std::atomic<long> loads{0};
std::atomic<long> lookups{0};
std::atomic<long> attempts{0};
std::atomic<long> traps{0};
std::atomic<std::uintptr_t> last_trap{0};

bool IsTargetName(const char* file) {
  return file != nullptr && (std::strcmp(file, "zevek.dll") == 0 ||
                             std::strcmp(file, "vekblas.dll") == 0 ||
                             std::strcmp(file, "NVQuandel.dll") == 0);
}

HMODULE WINAPI CountingLoadLibraryA(LPCSTR file) {
  if (IsTargetName(file)) loads.fetch_add(1);
  attempts.fetch_add(1);
  return LoadLibraryA(file);
}

FARPROC WINAPI CountingGetProcAddress(HMODULE module, LPCSTR name) {
  lookups.fetch_add(1);
  return GetProcAddress(module, name);
}

void PatchImport(HMODULE module, const char* dll, const char* routine, void* replacement) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto* imports = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
  for (; imports->Name != 0; ++imports) {
    if (_stricmp(reinterpret_cast<char*>(base + imports->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + imports->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + imports->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(by_name->Name), routine) != 0) continue;
      DWORD old = 0;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<ULONGLONG>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
    }
  }
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT) return EXCEPTION_CONTINUE_SEARCH;
  last_trap.store(reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress));
  traps.fetch_add(1);
  // Windows reports the trap with the instruction pointer on the int3
  // itself; step over it, as a debugger does when it continues.
  if (*reinterpret_cast<unsigned char*>(info->ContextRecord->Rip) == 0xCC) info->ContextRecord->Rip += 1;
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

namespace host {

void* LoadBridge() { return reinterpret_cast<void*>(LoadLibraryA("kelbridge.dll")); }

void UnloadBridge(void* bridge) { FreeLibrary(static_cast<HMODULE>(bridge)); }

bool BridgeIsLoaded() { return GetModuleHandleA("kelbridge.dll") != nullptr; }

void* BridgeExport(void* bridge, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(bridge), name));
}

// Reads the DLL's file and finds the flag in its COFF symbol table, as a
// debugger does.
unsigned char* BridgeFlag(void* bridge, const char* name, std::size_t size) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(static_cast<HMODULE>(bridge), path, sizeof path);
  std::vector<unsigned char> bytes;
  kelbridge::symbols::SymbolFile file;
  std::uint64_t offset = 0;
  std::string error;
  if (!kelbridge::symbols::ReadFile(path, &bytes, &error) || !file.Load(std::move(bytes), path, &error) ||
      !file.FindByte(name, &offset, &error, size)) {
    return nullptr;
  }
  return static_cast<unsigned char*>(bridge) + offset;
}

void InstallCounters(void* bridge) {
  auto module = static_cast<HMODULE>(bridge);
  PatchImport(module, "KERNEL32.dll", "LoadLibraryA", reinterpret_cast<void*>(CountingLoadLibraryA));
  PatchImport(module, "KERNEL32.dll", "GetProcAddress", reinterpret_cast<void*>(CountingGetProcAddress));
}

Counts TakeCounts() { return Counts{loads.exchange(0), lookups.exchange(0), attempts.exchange(0)}; }

bool IsLoaded(const char* file_name) { return GetModuleHandleA(file_name) != nullptr; }

void* LoadedLibraryExport(const char* file_name, const char* name) {
  HMODULE module = GetModuleHandleA(file_name);
  return module == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(module, name));
}

std::string CurrentSearchPath() {
  DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (size == 0) return "<unset>";
  std::string value(size, '\0');
  DWORD length = GetEnvironmentVariableA("PATH", value.data(), size);
  value.resize(length);
  return value;
}

void SetSearchPath(const std::string& value) { SetEnvironmentVariableA("PATH", value.c_str()); }

// The end of the routine at `start` from its unwind data.  A leaf routine
// needs none (clang gives it none); it then ends no later than the next
// routine of the module that has unwind data or is exported.
std::uintptr_t RoutineEnd(void* start) {
  DWORD64 base = 0;
  RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(start), &base, nullptr);
  if (function != nullptr) return static_cast<std::uintptr_t>(base + function->EndAddress);
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(start), &module)) {
    return 0;
  }
  auto image = reinterpret_cast<const unsigned char*>(module);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
  const DWORD from = static_cast<DWORD>(reinterpret_cast<const unsigned char*>(start) - image);
  DWORD next = 0;
  auto consider = [&](DWORD at) {
    if (at > from && (next == 0 || at < next)) next = at;
  };
  const IMAGE_DATA_DIRECTORY& unwind = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  auto functions = reinterpret_cast<const RUNTIME_FUNCTION*>(image + unwind.VirtualAddress);
  for (DWORD i = 0; i < unwind.Size / sizeof(RUNTIME_FUNCTION); ++i) consider(functions[i].BeginAddress);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.Size != 0) {
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + directory.VirtualAddress);
    auto addresses = reinterpret_cast<const DWORD*>(image + exports->AddressOfFunctions);
    for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) consider(addresses[i]);
  }
  return next == 0 ? 0 : reinterpret_cast<std::uintptr_t>(image) + next;
}

bool StackWalkReachesHost(void* bridge) {
  void* frames[64];
  USHORT count = RtlCaptureStackBackTrace(0, 64, frames, nullptr);
  HMODULE self = GetModuleHandleA(nullptr);
  bool in_bridge = false;
  for (USHORT i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(frames[i]), &module);
    if (module == static_cast<HMODULE>(bridge)) {
      in_bridge = true;
    } else if (in_bridge) {
      return module == self;  // the first frame past the bridge: the caller
    }
  }
  return false;
}

void InstallTrapHandler() { AddVectoredExceptionHandler(1, OnException); }

long TrapCount() { return traps.load(); }
std::uintptr_t LastTrapAddress() { return last_trap.load(); }

}  // namespace host

namespace host {

unsigned long ProcessId() { return GetCurrentProcessId(); }

std::uint64_t MemoryInUse() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.WorkingSetSize : 0;
}

namespace {
PROCESS_INFORMATION last_collector{};
}  // namespace

int StopCollector() {
  if (last_collector.hProcess == nullptr) return -1;
  // Ctrl-Break to the tool's own process group, as a console sends it.
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, last_collector.dwProcessId)) {
    std::fprintf(stderr, "cannot send Ctrl-Break to the tool: Windows error %lu\n", GetLastError());
    return -1;
  }
  WaitForSingleObject(last_collector.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(last_collector.hProcess, &code);
  CloseHandle(last_collector.hThread);
  CloseHandle(last_collector.hProcess);
  last_collector = {};
  return static_cast<int>(code);
}

int RunTraceTool(const std::vector<std::string>& arguments, bool on_self) {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string directory(self);
  directory = directory.substr(0, directory.rfind('\\'));
  std::string command = "\"" + directory + "\\kelbridge-trace.exe\"";
  if (on_self) command += " --pid " + std::to_string(GetCurrentProcessId());
  for (const std::string& argument : arguments) command += " " + argument;
  // The tool's report comes through a pipe, to be passed on line by line:
  // a tool that goes on collecting says so last and is left to run.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return -1;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::fflush(nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                                nullptr, &startup, &process) != 0;
  DWORD error = GetLastError();
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    // Said, so that a start that fails under load names its cause.
    std::fprintf(stderr, "cannot start %s: Windows error %lu\n", command.c_str(), static_cast<unsigned long>(error));
    return -1;
  }
  std::string line;
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(read_end, &byte, 1, &got, nullptr) && got == 1) {
    line += byte;
    if (byte != '\n') continue;
    // The tool's C runtime ends its lines in CRLF; this one's adds the CR.
    if (line.size() >= 2 && line[line.size() - 2] == '\r') line.erase(line.size() - 2, 1);
    std::fputs(line.c_str(), stdout);
    if (line.rfind("collecting ", 0) == 0) {
      if (const char* collectors = std::getenv("KBT_COLLECTORS")) {
        std::ofstream(collectors, std::ios::app) << process.dwProcessId << "\n";
      }
      CloseHandle(read_end);
      last_collector = process;
      return kCollecting;
    }
    line.clear();
  }
  if (!line.empty()) std::fputs(line.c_str(), stdout);
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace host

namespace host {

namespace {
// A crash ends the process as the platform ends one whose fault no one
// handles, without starting the system's debugger on it.
LONG WINAPI EndOnFault(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }
}  // namespace

void DieAbruptly(bool crash) {
  if (crash) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndOnFault);
    // An address that is never mapped, through a pointer the compiler
    // cannot see through: the store is made, not dropped as unreachable
    // (nor reported as a null store by a sanitizer).
    static int* volatile nowhere = reinterpret_cast<int*>(16);
    *nowhere = 1;
  }
  TerminateProcess(GetCurrentProcess(), 9);
  ExitProcess(99);
}

}  // namespace host

namespace host {

std::vector<Part> SnapshotBridges() {
  std::vector<Part> parts;
  HMODULE modules[1024];
  DWORD needed = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) return parts;
  for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
    char name[MAX_PATH * 2] = {};
    GetModuleFileNameA(modules[i], name, sizeof name);
    std::string file = name;
    file = file.substr(file.find_last_of("\\/") + 1);
    if (_stricmp(file.c_str(), "kelbridge.dll") != 0) continue;
    auto base = reinterpret_cast<std::uintptr_t>(modules[i]);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD s = 0; s < nt->FileHeader.NumberOfSections; ++s, ++section) {
      if ((section->Characteristics & IMAGE_SCN_MEM_WRITE) == 0) continue;
      std::uintptr_t start = base + section->VirtualAddress;
      Part part{base, start, std::vector<unsigned char>(section->Misc.VirtualSize)};
      std::memcpy(part.bytes.data(), reinterpret_cast<const void*>(start), part.bytes.size());
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

void* LoadBridgeCopy(const std::string& path) { return reinterpret_cast<void*>(LoadLibraryA(path.c_str())); }

// A loaded DLL's file cannot be overwritten, but it can be renamed aside.
bool ReplaceBridgeFile(const std::string& path) {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string directory(self);
  directory = directory.substr(0, directory.rfind('\\'));
  std::string bridge = directory + "\\kelbridge.dll";
  return MoveFileExA(bridge.c_str(), (bridge + ".old").c_str(), MOVEFILE_REPLACE_EXISTING) &&
         MoveFileExA(path.c_str(), bridge.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace host

namespace host {

void CloseInheritedDescriptors() {}

// The C runtime's descriptor 1 closed and the handle gone, as a program
// started from the desktop has it; a file opened then takes descriptor 1.
bool ReplaceStandardOutput(const std::string& data) {
  std::fflush(stdout);
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  _close(1);
  if (data.empty()) return true;
  return _open(data.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE) == 1;
}
bool MapBridgeFile() { return false; }
int RunChildHost(const std::vector<std::string>&) { return -1; }
long StartOrphan(int) { return -1; }

}  // namespace host

namespace host {

bool SignalParent(bool) { return false; }

bool LockShared(const std::string& path) {
  static HANDLE locked = INVALID_HANDLE_VALUE;
  if (locked != INVALID_HANDLE_VALUE) CloseHandle(locked);
  locked = INVALID_HANDLE_VALUE;
  if (path.empty()) return true;
  locked = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED whole{};
  return locked != INVALID_HANDLE_VALUE && LockFileEx(locked, 0, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

void* MapTraceBuffer(const char* name, std::size_t* size) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
  if (mapping == nullptr) return nullptr;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  CloseHandle(mapping);
  MEMORY_BASIC_INFORMATION region{};
  *size = view != nullptr && VirtualQuery(view, &region, sizeof region) != 0 ? region.RegionSize : 0;
  return view;
}

void ExecuteSelf(const std::vector<std::string>&) {}

bool TruncateTraceBuffer(const char*) { return false; }

std::uint64_t ThreadId() { return GetCurrentThreadId(); }

bool ChangeUser(unsigned) { return false; }

bool DebuggerPresent() { return IsDebuggerPresent() != FALSE; }

void DebugOutput(const char* line) { OutputDebugStringA(line); }

unsigned HeapCheckFlags() {
  // The process environment block's NtGlobalFlag, at 0xBC on x64: a
  // process created under a debugger gets heap tail, free and parameter
  // checking (0x70) unless _NO_DEBUG_HEAP is set.
  // The PEB's address is at gs:0x60 on x64.
  const unsigned char* peb = nullptr;
  asm("mov %%gs:0x60, %0" : "=r"(peb));
  unsigned flags = 0;
  std::memcpy(&flags, peb + 0xBC, sizeof flags);
  return flags & 0x70;
}

namespace {
int crash_status = 0;
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
  std::printf("filter %08lx\n", static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode));
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(crash_status));
}
}  // namespace

bool CrashIntoFilter(int status) {
  crash_status = status;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(CrashFilter);
  static int* volatile nowhere = reinterpret_cast<int*>(16);
  *nowhere = 1;
  return true;
}

}  // namespace host
