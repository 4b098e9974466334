// The Windows side.  Start form: the host is started under the debug API,
// and at each DLL's load event (the DLL mapped, none of its code run yet)
// its image in the host's memory is looked at for the bridge's switch
// description; at each copy of the bridge the bytes are written where it
// puts them.  The tool is the host's debugger only for the host's start,
// then lets it go, and finds the copies loaded later among its modules.  Running form:
// every module of the process is looked at the same way, and
// WriteProcessMemory writes the bytes once every switch of every copy of
// the bridge has been found and read.  No file is read.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_text.h"
#include "running.h"
#include "kelbridge-system-message/system_message.h"
#include "trace_tool.h"

// ntdll's: makes the calling thread's debug object, which CreateProcess
// then uses for a process it starts under debug.
extern "C" NTSTATUS NTAPI DbgUiConnectToDbg(void);

namespace kelbridge::trace_tool {

namespace {

// The system's text for the last error, with its number, which is what
// one searches for.
std::string LastError() {
  DWORD code = GetLastError();
  std::string message = tools::SystemMessage(code);
  return (message.empty() ? "" : message + " ") + "(Windows error " + std::to_string(code) + ")";
}

std::wstring WideText(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
  return wide;
}

// A command line the C runtime splits back into `arguments`.
std::string CommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
      line += argument;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

std::wstring ObjectName(HANDLE handle);

// The file behind a handle that the load event gives, without the "\\?\".
std::string FileOf(HANDLE file) {
  wchar_t path[MAX_PATH * 4] = {};
  DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH * 4, 0);
  std::wstring wide(path, length < MAX_PATH * 4 ? length : 0);
  // A handle the system gives no path for may still carry its object's name.
  if (wide.empty()) wide = ObjectName(file);
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\??\\", 0) == 0) wide = wide.substr(4);
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// Every switch of one module: where it lies in the process, what it holds.
struct ModuleSwitches {
  std::string path;
  std::uintptr_t address[kSwitchCount] = {};
  unsigned char value[kSwitchCount] = {};
  std::uintptr_t buffer_name = 0;
  std::string buffer;  // its traceBufferName: "" while the lines go to standard output
  std::uintptr_t lines_dropped = 0;
  std::uint64_t dropped = 0;  // its traceLinesDropped
};

// How long the process has run, in seconds; 0 when it cannot be read.
double AgeOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{}, now{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& time) { return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime; };
  return ticks(now) > ticks(created) ? static_cast<double>(ticks(now) - ticks(created)) / 1e7 : 0;
}

// A copy's count of the lines it dropped, 0 when it cannot be read.
std::uint64_t DroppedIn(HANDLE process, std::uintptr_t address) {
  std::uint64_t dropped = 0;
  SIZE_T done = 0;
  return ReadProcessMemory(process, reinterpret_cast<void*>(address), &dropped, sizeof dropped, &done) &&
                 done == sizeof dropped
             ? dropped
             : 0;
}

bool WritablePage(HANDLE process, std::uintptr_t base, std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION page{};
  return VirtualQueryEx(process, reinterpret_cast<void*>(address), &page, sizeof page) != 0 &&
         page.State == MEM_COMMIT && reinterpret_cast<std::uintptr_t>(page.AllocationBase) == base &&
         (page.Protect & (PAGE_READWRITE | PAGE_WRITECOPY)) != 0;
}


// The buffer name a bridge holds: its text up to the terminator.
std::string BufferNameIn(HANDLE process, std::uintptr_t address) {
  std::vector<char> name(kBufferNameSize, '\0');
  SIZE_T done = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<void*>(address), name.data(), name.size(), &done)) return "";
  return std::string(name.data(), strnlen(name.data(), name.size()));
}

// The module at `base`, read in the process for the switch description:
// false when it is not the bridge; every switch found in a writable page
// of this very module and read, or a Failure saying why not.
bool ReadModule(HANDLE process, std::uintptr_t base, const std::string& file, ModuleSwitches* module) {
  // A file's name is the host's to choose: it is only ever shown.
  const std::string path = Shown(file);
  auto read = [process](std::uint64_t address, void* out, std::size_t size) {
    SIZE_T done = 0;
    return ReadProcessMemory(process, reinterpret_cast<void*>(address), out, size, &done) && done == size;
  };
  description::Bridge bridge;
  std::string why;
  switch (description::Read(read, base, &bridge, &why)) {
    case description::Found::nothing:
      return false;
    case description::Found::refused:
      throw Failure{path + ": " + why};
    case description::Found::bridge:
      break;
  }
  *module = ModuleSwitches{};
  module->path = path;
  for (int i = 0; i < kSwitchCount; ++i) {
    module->address[i] = static_cast<std::uintptr_t>(bridge.address[i]);
    if (!WritablePage(process, base, module->address[i])) {
      throw Failure{path + ": " + kSwitchNames[i] + " does not lie in a writable page of the module"};
    }
    SIZE_T done = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<void*>(module->address[i]), &module->value[i], 1, &done) || done != 1) {
      throw Failure{"cannot read the process: " + LastError()};
    }
  }
  module->buffer_name = static_cast<std::uintptr_t>(bridge.buffer_name);
  if (!WritablePage(process, base, module->buffer_name) ||
      !WritablePage(process, base, module->buffer_name + kBufferNameSize - 1)) {
    throw Failure{path + ": " + kBufferName + " does not lie in a writable page of the module"};
  }
  module->buffer = BufferNameIn(process, module->buffer_name);
  module->lines_dropped = static_cast<std::uintptr_t>(bridge.lines_dropped);
  module->dropped = DroppedIn(process, module->lines_dropped);
  return true;
}

// The process's parameters (its command line, its standard handles), read
// from its own memory through its PEB.
bool ReadProcessParameters(HANDLE process, RTL_USER_PROCESS_PARAMETERS* parameters) {
  using Query = LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION basic{};
  PEB peb{};
  SIZE_T done = 0;
  return query != nullptr && query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) >= 0 &&
         ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &done) &&
         ReadProcessMemory(process, peb.ProcessParameters, parameters, sizeof *parameters, &done);
}

// The object's own name of a handle ("\\Device\\Null", "\\??\\C:\\..."), or "".
std::wstring ObjectName(HANDLE handle) {
  using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  alignas(8) unsigned char buffer[4096] = {};
  ULONG size = 0;
  if (query == nullptr || query(handle, 1 /* ObjectNameInformation */, buffer, sizeof buffer, &size) < 0) return L"";
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  return std::wstring(name->Buffer != nullptr ? name->Buffer : L"", name->Length / sizeof(wchar_t));
}

bool IsNullDevice(HANDLE handle) { return _wcsicmp(ObjectName(handle).c_str(), L"\\Device\\Null") == 0; }

// What the host's standard output handle is, as a person reads it; "" when
// it has none.
std::string StandardOutputOf(HANDLE process) {
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadProcessParameters(process, &parameters)) return "not known";
  // After the console's handle and flags come standard input, output and
  // error, in the process parameters.
  HANDLE output = parameters.Reserved2[3];
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return "";
  HANDLE own = nullptr;
  if (!DuplicateHandle(process, output, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) return "not known";
  std::string kind;
  switch (GetFileType(own)) {
    case FILE_TYPE_PIPE:
      kind = "a pipe";
      break;
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      kind = GetConsoleMode(own, &mode) ? "a console" : IsNullDevice(own) ? "the device NUL" : "a device";
      break;
    }
    case FILE_TYPE_DISK: {
      std::string file = FileOf(own);
      kind = file.empty() ? "a file" : "the file " + Shown(file);
      break;
    }
    default:
      kind = "not known";
  }
  CloseHandle(own);
  return kind;
}

// The pid form's last line for a copy: where its trace lines go, and a
// warning on standard error when they would be lost.
void ShowLines(HANDLE process, const ModuleSwitches& module, const Settings& settings, const std::string& collected_into) {
  auto after = [&](int k) { return settings.value[k] >= 0 ? settings.value[k] : module.value[k]; };
  Collecting collecting = CollectorOf(module.buffer, 0);
  std::string now = settings.set_buffer ? collected_into : collecting.state == Collecting::none ? "" : LinesGoTo(collecting);
  std::string line = LinesLine(LinesGoTo(collecting), now, after(kVek) == 1 || after(kGetSet) == 1,
                               [&] { return StandardOutputOf(process); }, "none: no standard output handle");
  std::printf("%s\n", line.c_str());
  if (module.dropped > 0) std::printf("%s\n", DroppedLine(module.dropped, AgeOf(process)).c_str());
}

// Writes the chosen bytes of every module; prints them as ChangeRunning
// describes when `show` is set.
void WriteAll(HANDLE process, const std::vector<ModuleSwitches>& modules, const Settings& settings, bool show,
              const std::string& collected_into = "") {
  std::string written;
  auto write = [&](std::uintptr_t address, const unsigned char* bytes, std::size_t size, const std::string& what) {
    SIZE_T done = 0;
    if (!WriteProcessMemory(process, reinterpret_cast<void*>(address), bytes, size, &done) || done != size) {
      std::fflush(stdout);
      throw Failure{"cannot write " + what + " into the process: " + LastError() +
                    "; written before it: " + (written.empty() ? "nothing" : written)};
    }
  };
  for (const ModuleSwitches& module : modules) {
    if (show && modules.size() > 1) std::printf("%s:\n", module.path.c_str());
    // The buffer's name first, all but its first byte and then that, so
    // that a switch turned on finds its lines' place whole.
    if (settings.set_buffer) {
      std::vector<unsigned char> bytes = BufferNameBytes(settings.buffer);
      if (bytes.size() > 1) write(module.buffer_name + 1, bytes.data() + 1, bytes.size() - 1, kBufferName);
      write(module.buffer_name, bytes.data(), 1, kBufferName);
      written += (written.empty() ? "" : ", ") + std::string(kBufferName);
    }
    for (int i = 0; i < kSwitchCount; ++i) {
      if (settings.value[i] < 0) {
        if (show) std::printf("%s %d\n", kSwitchNames[i], module.value[i]);
        continue;
      }
      unsigned char new_value = static_cast<unsigned char>(settings.value[i]);
      write(module.address[i], &new_value, 1, kSwitchNames[i]);
      written += (written.empty() ? "" : ", ") + std::string(kSwitchNames[i]);
      if (show) std::printf("%s %d -> %d\n", kSwitchNames[i], module.value[i], new_value);
    }
    if (show) ShowLines(process, module, settings, collected_into);
  }
  std::fflush(stdout);
}

}  // namespace

namespace {

// The handles CreateProcess hands back, closed however the tool ends.
struct Started {
  PROCESS_INFORMATION info{};
  ~Started() {
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  }
};

// The modules of a process, whatever their number; false when they
// cannot be listed.
bool ModulesOf(HANDLE process, std::vector<HMODULE>* modules) {
  DWORD needed = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    modules->resize(std::max<std::size_t>(modules->size(), 256));
    if (!EnumProcessModules(process, modules->data(), static_cast<DWORD>(modules->size() * sizeof(HMODULE)), &needed)) {
      return false;
    }
    if (needed <= modules->size() * sizeof(HMODULE)) {
      modules->resize(needed / sizeof(HMODULE));
      return true;
    }
    modules->resize(needed / sizeof(HMODULE) + 64);
  }
  return false;
}

// A module's file as the process has it, only ever shown.
std::string ModuleName(HANDLE process, HMODULE module) {
  char name[MAX_PATH * 2] = {};
  return GetModuleFileNameExA(process, module, name, sizeof name) != 0 ? name : "a module";
}

// What tells one module lying at an address from another that lay there
// before: its image's time stamp and size, from its headers.
std::uint64_t ImageIdentity(HANDLE process, std::uintptr_t base) {
  unsigned char headers[0x400] = {};
  SIZE_T done = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<void*>(base), headers, sizeof headers, &done) || done < 0x40) return 0;
  std::uint32_t pe = 0, stamp = 0, size = 0;
  std::memcpy(&pe, headers + 0x3C, sizeof pe);
  if (pe > sizeof headers - 0x60) return 0;
  std::memcpy(&stamp, headers + pe + 8, sizeof stamp);
  std::memcpy(&size, headers + pe + 24 + 56, sizeof size);
  return (std::uint64_t{stamp} << 32) | size;
}

// Whether an image is still mapped at `base` (a module being unloaded is
// not).
bool ImageAt(HANDLE process, std::uintptr_t base) {
  MEMORY_BASIC_INFORMATION region{};
  return VirtualQueryEx(process, reinterpret_cast<void*>(base), &region, sizeof region) != 0 &&
         region.Type == MEM_IMAGE && reinterpret_cast<std::uintptr_t>(region.AllocationBase) == base;
}

// The copies of the bridge in a host the tool started, each set once:
// at its load event while the tool is the host's debugger, then as it
// appears among the host's modules.  A copy that cannot be trusted is
// left alone, and the first such refusal is what the tool ends with.
class StartedCopies {
 public:
  StartedCopies(HANDLE process, const Settings& settings) : process_(process), settings_(settings) {}
  int Count() const { return count_; }
  const std::string& Refusal() const { return refusal_; }

  void OnLoad(const LOAD_DLL_DEBUG_INFO& load) {
    const auto base = reinterpret_cast<std::uintptr_t>(load.lpBaseOfDll);
    // The file's name only names the module in a message.
    Set(base, load.hFile != nullptr ? FileOf(load.hFile) : "a DLL", false);
  }

  // Each module the host has loaded since the last look.  A module is
  // known by where it lies and its image's identity; a copy of the bridge
  // unloaded and loaded again where it lay, in between two looks, is
  // known by its switches, none of which holds what the tool wrote.
  void Look() {
    std::vector<HMODULE> modules;
    if (!ModulesOf(process_, &modules)) return;
    std::vector<Known> now;
    for (HMODULE handle : modules) {
      const auto base = reinterpret_cast<std::uintptr_t>(handle);
      const std::uint64_t identity = ImageIdentity(process_, base);
      auto known = std::find_if(known_.begin(), known_.end(),
                                [&](const Known& k) { return k.base == base && k.identity == identity; });
      if (known != known_.end() && !(known->bridge && StartedAgain(known->module))) {
        now.push_back(*known);
        continue;
      }
      Known entry{base, identity, false, {}};
      entry.bridge = Set(base, ModuleName(process_, handle), true, &entry.module);
      // A module read as it went away, or came, is looked at again.
      if (entry.bridge || (ImageAt(process_, base) && ImageIdentity(process_, base) == identity && identity != 0)) {
        now.push_back(entry);
      }
    }
    known_ = std::move(now);
  }

 private:
  struct Known {
    std::uintptr_t base;
    std::uint64_t identity;
    bool bridge;
    ModuleSwitches module;  // where its switches lie
  };

  // Whether a copy the tool set holds none of the bytes it wrote: loaded
  // anew where it lay (or every one of them set back by the host itself).
  bool StartedAgain(const ModuleSwitches& module) {
    bool wrote_any = false;
    for (int i = 0; i < kSwitchCount; ++i) {
      if (settings_.value[i] < 0) continue;
      unsigned char now = 0;
      SIZE_T done = 0;
      if (!ReadProcessMemory(process_, reinterpret_cast<void*>(module.address[i]), &now, 1, &done)) return false;
      if (now == settings_.value[i]) return false;
      wrote_any = true;
    }
    return wrote_any;
  }

  // Sets the module at `base` if it is a copy of the bridge; true when it
  // is.  One that went away while it was read (an unload) is no refusal.
  bool Set(std::uintptr_t base, const std::string& path, bool looked, ModuleSwitches* found = nullptr) {
    for (int attempt = 0;; ++attempt) {
      try {
        ModuleSwitches module;
        if (!ReadModule(process_, base, path, &module)) return false;
        WriteAll(process_, {module}, settings_, false);
        if (found != nullptr) *found = module;
        ++count_;
        return true;
      } catch (const Failure& error) {
        if (looked && !ImageAt(process_, base)) return false;
        if (looked && attempt == 0) continue;
        if (refusal_.empty()) refusal_ = error.message;
        return false;
      }
    }
  }

  HANDLE process_;
  const Settings& settings_;
  std::vector<Known> known_;
  int count_ = 0;
  std::string refusal_;
};

// How long past the loader's first breakpoint the tool stays the debugger
// of a host that has not loaded the bridge yet, so that a host that loads
// it itself as it starts has it set at its load event too.
constexpr auto kFirstCopyWait = std::chrono::seconds(2);
// How often the tool looks for a copy loaded later.
constexpr auto kLookEvery = std::chrono::milliseconds(50);

// What the tool does at one debug event of the host's start: a load sets
// a copy, every exception but the loader's first breakpoint goes back to
// the host's own handlers.  Returns the status to continue it with.
struct StartState {
  bool loader_breakpoint_seen = false;
  bool ended = false;
  DWORD exit_code = 0;
};
DWORD OnEvent(const DEBUG_EVENT& event, StartedCopies& copies, StartState* state) {
  switch (event.dwDebugEventCode) {
    case CREATE_PROCESS_DEBUG_EVENT:
      if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
      break;
    case LOAD_DLL_DEBUG_EVENT:
      copies.OnLoad(event.u.LoadDll);
      if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
      break;
    case EXCEPTION_DEBUG_EVENT:
      // By the loader's first breakpoint every DLL the host imports is
      // loaded, and none has run.
      if (!state->loader_breakpoint_seen && event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
        state->loader_breakpoint_seen = true;
        return DBG_CONTINUE;
      }
      return DBG_EXCEPTION_NOT_HANDLED;
    case EXIT_PROCESS_DEBUG_EVENT:
      state->exit_code = event.u.ExitProcess.dwExitCode;
      state->ended = true;
      break;
    default:
      break;
  }
  return DBG_CONTINUE;
}

// Takes the next event within `wait` and continues it as OnEvent says;
// false when none came.
bool TakeEvent(DWORD wait, StartedCopies& copies, StartState* state, const std::string& host) {
  DEBUG_EVENT event{};
  if (!WaitForDebugEvent(&event, wait)) {
    if (GetLastError() == ERROR_SEM_TIMEOUT) return false;
    throw Failure{"lost " + host + " while waiting for its debug events: " + LastError()};
  }
  if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, OnEvent(event, copies, state))) {
    throw Failure{"cannot let " + host + " go on from a debug event: " + LastError()};
  }
  return true;
}

// The host let go with no event of its left to the detach, which would
// take a pending exception for handled (Wine does): its threads are held,
// every event already on its way is taken and continued as the host's,
// and only then does the tool detach; the threads then go on.
void LetGo(DWORD pid, StartedCopies& copies, StartState* state, const std::string& host) {
  std::vector<DWORD> held_ids;
  std::vector<HANDLE> held;
  for (int round = 0; round < 100 && !state->ended; ++round) {
    bool more = false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL ok = snapshot != INVALID_HANDLE_VALUE && Thread32First(snapshot, &thread); ok; ok = Thread32Next(snapshot, &thread)) {
      if (thread.th32OwnerProcessID != pid ||
          std::find(held_ids.begin(), held_ids.end(), thread.th32ThreadID) != held_ids.end()) {
        continue;
      }
      HANDLE handle = OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread.th32ThreadID);
      if (handle != nullptr && SuspendThread(handle) != static_cast<DWORD>(-1)) {
        held_ids.push_back(thread.th32ThreadID);
        held.push_back(handle);
        more = true;
      } else if (handle != nullptr) {
        CloseHandle(handle);
      }
    }
    if (snapshot != INVALID_HANDLE_VALUE) CloseHandle(snapshot);
    while (!state->ended && TakeEvent(10, copies, state, host)) more = true;
    if (!more) break;
  }
  bool stopped = state->ended || DebugActiveProcessStop(pid);
  std::string why = stopped ? "" : LastError();
  for (HANDLE handle : held) {
    ResumeThread(handle);
    CloseHandle(handle);
  }
  if (!stopped) throw Failure{"cannot let " + host + " go after its start: " + why + "; it runs on, untraced"};
}

// The host's start under the debug API, up to the loader's first
// breakpoint, or past it up to the first copy's load event for a host
// that loads the bridge itself; then the host is let go.  True when it
// ended meanwhile.
bool DebugTheStart(const PROCESS_INFORMATION& info, StartedCopies& copies, Collector* collector, const std::string& host,
                   DWORD* exit_code) {
  StartState state;
  auto let_go_by = std::chrono::steady_clock::time_point::max();
  try {
    while (!state.ended) {
      if (state.loader_breakpoint_seen && let_go_by == std::chrono::steady_clock::time_point::max()) {
        let_go_by = std::chrono::steady_clock::now() + kFirstCopyWait;
      }
      if (state.loader_breakpoint_seen && (copies.Count() > 0 || std::chrono::steady_clock::now() >= let_go_by)) {
        LetGo(info.dwProcessId, copies, &state, host);
        break;
      }
      // While collecting, the lines are drained between events.
      bool moved = collector != nullptr && collector->Drain();
      DWORD wait = collector != nullptr ? (moved ? 0 : collector->RestMilliseconds()) : state.loader_breakpoint_seen ? 50 : INFINITE;
      TakeEvent(wait, copies, &state, host);
    }
  } catch (const Failure&) {
    DebugActiveProcessStop(info.dwProcessId);
    throw;
  }
  *exit_code = state.exit_code;
  return state.ended;
}

// The host let go: drains while it runs, and sets each copy it loads.
DWORD RunToTheEnd(HANDLE process, StartedCopies& copies, Collector* collector) {
  auto next_look = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_look) {
      copies.Look();
      next_look = std::chrono::steady_clock::now() + kLookEvery;
    }
    bool moved = collector != nullptr && collector->Drain();
    DWORD wait = moved ? 0 : collector != nullptr ? std::min<DWORD>(collector->RestMilliseconds(), 50) : 50;
    if (WaitForSingleObject(process, wait) == WAIT_OBJECT_0) break;
  }
  // A fault's code for a host ended by an unhandled fault, as a parent
  // that is no debugger reads it.
  DWORD exit_code = 0;
  GetExitCodeProcess(process, &exit_code);
  return exit_code;
}

// How the started host ended, said of the calls it was inside then: an
// exit code of the error severity is the fault that ended it.
std::string EndedInside(DWORD exit_code) {
  if (exit_code >= 0xC0000000u) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(exit_code));
    return std::string("the host was ended by the fault ") + code;
  }
  return "the host exited first";
}

}  // namespace

int StartTraced(const std::vector<std::string>& host, Settings settings, Collection collection) {
  // The host's first file would take the empty place, and the lines with it.
  HANDLE own_output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!collection.lines && (own_output == nullptr || own_output == INVALID_HANDLE_VALUE)) {
    throw Failure{"standard output is closed: the host's first file would receive the trace lines; give -o FILE"};
  }
  std::unique_ptr<Collector> collector;
  if (collection.lines) {
    collector = StartCollecting(collection, BufferOwner{});
    settings.set_buffer = true;
    settings.buffer = collector->BufferName();
    // Ctrl-C reaches the host too; the tool collects until the host ends.
    WatchForStop();
  }
  std::wstring command = WideText(CommandLine(host));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The tool's own standard handles, given explicitly: a GUI host gets none
  // of its own, and its trace and assertion lines then appear where the
  // tool runs.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  Started started;
  std::fflush(nullptr);
  // A process started under a debugger gets the checking heap unless
  // _NO_DEBUG_HEAP says otherwise; the host is to get the heap it gets
  // untraced, so the tool says so for it when the user has not.
  const bool heap_said = GetEnvironmentVariableA("_NO_DEBUG_HEAP", nullptr, 0) != 0;
  if (!heap_said) SetEnvironmentVariableA("_NO_DEBUG_HEAP", "1");
  // Should the tool itself end early, even before CreateProcess returns,
  // the host is let go, not killed: the tool's debug object is made first,
  // and told so.
  if (DbgUiConnectToDbg() < 0 || !DebugSetProcessKillOnExit(FALSE)) {
    throw Failure{"cannot keep " + host[0] + " alive past the tool: " + LastError()};
  }
  BOOL created = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                                nullptr, &startup, &started.info);
  DWORD create_error = GetLastError();
  if (!heap_said) SetEnvironmentVariableA("_NO_DEBUG_HEAP", nullptr);
  if (!created) {
    SetLastError(create_error);
    throw Failure{"cannot start " + host[0] + ": " + LastError()};
  }
  if (collection.calls != nullptr) collection.calls->SetProcess(started.info.dwProcessId, JoinedWords(host));
  StartedCopies copies(started.info.hProcess, settings);
  DWORD exit_code = 0;
  const bool ended_in_start = DebugTheStart(started.info, copies, collector.get(), host[0], &exit_code);
  if (!ended_in_start) exit_code = RunToTheEnd(started.info.hProcess, copies, collector.get());
  if (collector) collector->Finish("the host ended while writing them");
  if (!copies.Refusal().empty()) throw Failure{copies.Refusal()};
  if (copies.Count() == 0 && ended_in_start) {
    throw Failure{host[0] + " never loaded the bridge (kelbridge.dll): nothing was set"};
  }
  if (copies.Count() == 0) {
    throw Failure{host[0] + " loaded no copy of the bridge (kelbridge.dll) that the tool saw, at its start or in its "
                  "modules every 50 ms after: nothing was set"};
  }
  return collector ? CollectedStatus(*collector, static_cast<int>(exit_code), collection.calls, EndedInside(exit_code))
                   : static_cast<int>(exit_code);
}

namespace {

constexpr DWORD kAccess = PROCESS_VM_WRITE | PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION |
                          PROCESS_DUP_HANDLE | SYNCHRONIZE;

// The process, opened to read and write its memory; the three causes of
// failure told apart.
HANDLE OpenHost(DWORD pid, const std::string& pid_text) {
  HANDLE process = OpenProcess(kAccess, FALSE, pid);
  if (process != nullptr) return process;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    throw Failure{"permission denied for process " + pid_text +
                  ": it runs as another user or with higher rights; run kelbridge-trace as that user, or as "
                  "an administrator (it needs the debug privilege)"};
  }
  if (error == ERROR_INVALID_PARAMETER) throw Failure{"no such process " + pid_text};
  throw Failure{"cannot open process " + pid_text + ": " + LastError()};
}

// Every copy of the bridge among the process's modules, found by the
// switch description in its memory, with every switch read; a Failure
// when the modules cannot be listed, so that "has not loaded the bridge"
// is said only of a process whose every module was looked at.
std::vector<ModuleSwitches> ReadBridges(HANDLE process) {
  std::vector<HMODULE> modules;
  std::vector<ModuleSwitches> all;
  if (!ModulesOf(process, &modules)) throw Failure{"cannot list the modules of the process: " + LastError()};
  for (HMODULE handle : modules) {
    ModuleSwitches module;
    if (ReadModule(process, reinterpret_cast<std::uintptr_t>(handle), ModuleName(process, handle), &module)) {
      all.push_back(module);
    }
  }
  return all;
}

}  // namespace

namespace {

std::string CommandLineOf(HANDLE process);

// The bytes a collecting tool changed, set back to what they were, and
// its buffer's name taken out where it still stands, so that the host's
// lines go where they went before; the host may have ended meanwhile.
void SetBack(HANDLE process, const std::vector<ModuleSwitches>& modules, const Settings& settings) {
  for (const ModuleSwitches& module : modules) {
    SIZE_T done = 0;
    for (int i = 0; i < kSwitchCount; ++i) {
      if (settings.value[i] >= 0 && settings.value[i] != module.value[i]) {
        WriteProcessMemory(process, reinterpret_cast<void*>(module.address[i]), &module.value[i], 1, &done);
      }
    }
    if (BufferNameIn(process, module.buffer_name) == settings.buffer) {
      std::vector<unsigned char> bytes = BufferNameBytes(module.buffer);
      if (bytes.size() > 1) {
        WriteProcessMemory(process, reinterpret_cast<void*>(module.buffer_name + 1), bytes.data() + 1, bytes.size() - 1, &done);
      }
      WriteProcessMemory(process, reinterpret_cast<void*>(module.buffer_name), bytes.data(), 1, &done);
    }
  }
}

// A running host on Windows: its modules, read through its handle.
class WindowsHost : public RunningHost {
 public:
  WindowsHost(const std::string& pid_text, HANDLE process, std::vector<ModuleSwitches> bridges)
      : pid_text_(pid_text), process_(process), bridges_(std::move(bridges)) {}
  const std::string& PidText() const override { return pid_text_; }
  unsigned long ProcessId() const override { return GetProcessId(process_); }
  std::string CommandLine() const override { return CommandLineOf(process_); }
  BufferOwner Owner() const override { return BufferOwner{0, process_}; }
  std::vector<std::string> Buffers() const override {
    std::vector<std::string> buffers;
    for (const ModuleSwitches& module : bridges_) buffers.push_back(module.buffer);
    return buffers;
  }
  void WriteAll(const Settings& settings, const std::string& collected_into) override {
    trace_tool::WriteAll(process_, bridges_, settings, true, collected_into);
  }
  void SetBack(const Settings& settings) override { trace_tool::SetBack(process_, bridges_, settings); }
  bool Ended() override { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  // A Windows process executes no other program in its place.
  bool StillThere() override { return true; }
  std::vector<std::uint64_t> Dropped() override {
    std::vector<std::uint64_t> dropped;
    for (const ModuleSwitches& module : bridges_) dropped.push_back(DroppedIn(process_, module.lines_dropped));
    return dropped;
  }
  double Age() override { return AgeOf(process_); }
  void Rest(Collector& collector) override { WaitForSingleObject(process_, collector.RestMilliseconds()); }
  void Watch(Collector&) override {}

 private:
  std::string pid_text_;
  HANDLE process_;
  std::vector<ModuleSwitches> bridges_;
};

int Change(HANDLE process, const std::string& pid_text, Settings settings, Collection collection) {
  std::vector<ModuleSwitches> bridges = ReadBridges(process);
  if (bridges.empty()) throw Failure{"process " + pid_text + " has not loaded the bridge (kelbridge.dll)"};
  WindowsHost host(pid_text, process, std::move(bridges));
  return ChangeRunningHost(host, std::move(settings), std::move(collection));
}

}  // namespace

int ChangeRunning(const std::string& pid_text, Settings settings, Collection collection) {
  char* end = nullptr;
  unsigned long pid = std::strtoul(pid_text.c_str(), &end, 0);
  if (pid_text.empty() || *end != '\0' || pid == 0) throw Failure{"'" + pid_text + "' is not a process id"};
  HANDLE process = OpenHost(static_cast<DWORD>(pid), pid_text);
  try {
    int status = Change(process, pid_text, settings, std::move(collection));
    CloseHandle(process);
    return status;
  } catch (...) {
    CloseHandle(process);
    throw;
  }
}

namespace {

// The command line the process was started with, from its own process
// parameters; its image's file name when they cannot be read.
std::string CommandLineOf(HANDLE process) {
  RTL_USER_PROCESS_PARAMETERS parameters{};
  SIZE_T done = 0;
  if (ReadProcessParameters(process, &parameters) &&
      parameters.CommandLine.Length > 0 && parameters.CommandLine.Length <= 65534) {
    std::wstring wide(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (ReadProcessMemory(process, parameters.CommandLine.Buffer, wide.data(), parameters.CommandLine.Length, &done)) {
      int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
      std::string line(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), line.data(), size, nullptr, nullptr);
      if (!line.empty()) return Shown(line);
    }
  }
  char name[MAX_PATH * 2] = {};
  DWORD length = sizeof name;
  return QueryFullProcessImageNameA(process, 0, name, &length) ? Shown(std::string(name, length)) : "[unknown program]";
}

}  // namespace

int ListRunning() {
  DWORD pids[4096];
  DWORD bytes = 0;
  if (!EnumProcesses(pids, sizeof pids, &bytes)) throw Failure{"cannot list the processes: " + LastError()};
  int found = 0, denied = 0;
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
    if (pids[i] == 0 || pids[i] == GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, pids[i]);
    if (process == nullptr) {
      if (GetLastError() == ERROR_ACCESS_DENIED) ++denied;
      continue;
    }
    // A host is named by its pid and command line; each copy of the
    // bridge in it by its switches and file, indented below.
    std::vector<std::string> copies;
    try {
      // A process whose modules cannot be listed (one still starting, or
      // one of the system's) is not among those that have the bridge.
      HMODULE first = nullptr;
      DWORD needed = 0;
      if (!EnumProcessModules(process, &first, sizeof first, &needed)) {
        CloseHandle(process);
        continue;
      }
      for (const ModuleSwitches& module : ReadBridges(process)) {
        std::string values;
        for (int k = 0; k < kSwitchCount; ++k) values += std::string(kSwitchNames[k]) + "=" + std::to_string(module.value[k]) + " ";
        copies.push_back(values + module.path);
        copies.push_back("  trace lines: " + LinesGoTo(CollectorOf(module.buffer, 0)));
        if (module.dropped > 0) copies.push_back("  " + DroppedLine(module.dropped, AgeOf(process)));
      }
    } catch (const Failure& failure) {
      copies.push_back("(" + failure.message + ")");
    }
    if (!copies.empty()) {
      std::printf("%lu %s\n", static_cast<unsigned long>(pids[i]), CommandLineOf(process).c_str());
      for (const std::string& copy : copies) std::printf("  %s\n", copy.c_str());
      ++found;
    }
    CloseHandle(process);
  }
  if (found == 0) std::printf("no running process has the bridge loaded\n");
  if (denied > 0) std::printf("(%d %s not looked into: permission denied)\n", denied, denied == 1 ? "process" : "processes");
  std::fflush(stdout);
  return 0;
}

}  // namespace kelbridge::trace_tool
