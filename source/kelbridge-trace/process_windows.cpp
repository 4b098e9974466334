// The Windows side.  Start form: the host is started under the debug API,
// and at the bridge's load event (the DLL mapped, none of its code run
// yet) the bytes are written at the load base plus their symbols'
// addresses; then the tool detaches and the host runs on undebugged.
// Running form: every copy of the bridge in the process's module list, each
// checked against its module's headers in memory, and WriteProcessMemory
// writes the bytes once every one has been found and read.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kelbridge-symbols/symbols.h"
#include "kelbridge-system-message/system_message.h"
#include "trace_tool.h"

namespace kelbridge::trace_tool {

namespace {

std::string LastError() {
  DWORD code = GetLastError();
  std::string message = tools::SystemMessage(code);
  return message.empty() ? "error " + std::to_string(code) : message;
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

// The file behind a handle that the load event gives, without the "\\?\".
std::string FileOf(HANDLE file) {
  char path[MAX_PATH * 2] = {};
  DWORD length = GetFinalPathNameByHandleA(file, path, sizeof path, 0);
  std::string text(path, length < sizeof path ? length : 0);
  if (text.rfind("\\\\?\\", 0) == 0) text = text.substr(4);
  return text;
}

// The whole file behind a handle.
bool ReadHandle(HANDLE handle, const std::string& path, std::vector<unsigned char>* out, std::string* error) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size) || static_cast<std::uint64_t>(size.QuadPart) > symbols::kMaxFileSize) {
    *error = "cannot read " + path;
    return false;
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(done);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(done) >> 32);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (!ReadFile(handle, bytes.data() + done, want, &got, &at) || got == 0) {
      *error = "cannot read " + path;
      return false;
    }
    done += got;
  }
  *out = std::move(bytes);
  return true;
}

bool ReadPath(const std::string& path, std::vector<unsigned char>* bytes, std::string* error) {
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = "cannot read " + path + ": " + LastError();
    return false;
  }
  bool read = ReadHandle(handle, path, bytes, error);
  CloseHandle(handle);
  return read;
}

// Whether the module at `base` in the process is the image of this file:
// its headers in memory (the loader maps them as they stand, but for the
// image base it was moved to) are the file's, up to the end of the
// section table.
bool IsImageOf(HANDLE process, std::uintptr_t base, const std::vector<unsigned char>& bytes, std::string* error) {
  unsigned char memory[4096] = {};
  SIZE_T got = 0;
  auto u32 = [&](std::size_t at) -> std::size_t {
    return at + 4 <= bytes.size() ? bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::size_t>(bytes[at + 3]) << 24 : 0;
  };
  auto u16 = [&](std::size_t at) -> std::size_t { return at + 2 <= bytes.size() ? bytes[at] | bytes[at + 1] << 8 : 0; };
  std::size_t pe = u32(0x3c);
  std::size_t end = pe + 24 + u16(pe + 20) + 40 * u16(pe + 6);
  std::size_t image_base = pe + 24 + 24;
  if (end > sizeof memory || end > bytes.size() ||
      !ReadProcessMemory(process, reinterpret_cast<void*>(base), memory, end, &got) || got != end) {
    *error = "cannot read the module's headers in the process: " + LastError();
    return false;
  }
  for (std::size_t i = 0; i < end; ++i) {
    if (i >= image_base && i < image_base + 8) continue;
    if (memory[i] != bytes[i]) {
      *error = "the file was replaced after the host loaded it: its headers differ from the module's";
      return false;
    }
  }
  return true;
}

// Every switch of one module: where it lies in the process, what it holds.
struct ModuleSwitches {
  std::string path;
  std::uintptr_t address[kSwitchCount] = {};
  unsigned char value[kSwitchCount] = {};
};

// Finds every switch in the module's own image and reads it, or says why
// it cannot, before anything is written: the file must be the one the
// module was mapped from.
ModuleSwitches ReadModule(HANDLE process, std::uintptr_t base, const std::string& path,
                          std::vector<unsigned char> bytes) {
  SwitchOffsets offsets;
  symbols::SymbolFile file;
  std::string error;
  if (!IsImageOf(process, base, bytes, &error)) throw Failure{path + ": " + error};
  if (!file.Load(std::move(bytes), path, &error) || !FindSwitches(file, &offsets, &error)) throw Failure{error};
  ModuleSwitches module{path};
  for (int i = 0; i < kSwitchCount; ++i) {
    module.address[i] = base + offsets.offset[i];
    MEMORY_BASIC_INFORMATION page{};
    bool writable = VirtualQueryEx(process, reinterpret_cast<void*>(module.address[i]), &page, sizeof page) != 0 &&
                    page.State == MEM_COMMIT && reinterpret_cast<std::uintptr_t>(page.AllocationBase) == base &&
                    (page.Protect & (PAGE_READWRITE | PAGE_WRITECOPY)) != 0;
    if (!writable) throw Failure{path + ": " + kSwitchNames[i] + " does not lie in a writable page of the module"};
    SIZE_T done = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<void*>(module.address[i]), &module.value[i], 1, &done) || done != 1) {
      throw Failure{"cannot read the process: " + LastError()};
    }
  }
  return module;
}

// Writes the chosen bytes of every module; prints them as ChangeRunning
// describes when `show` is set.
void WriteAll(HANDLE process, const std::vector<ModuleSwitches>& modules, const Settings& settings, bool show) {
  std::string written;
  for (const ModuleSwitches& module : modules) {
    if (show && modules.size() > 1) std::printf("%s:\n", module.path.c_str());
    for (int i = 0; i < kSwitchCount; ++i) {
      if (settings.value[i] < 0) {
        if (show) std::printf("%s %d\n", kSwitchNames[i], module.value[i]);
        continue;
      }
      unsigned char new_value = static_cast<unsigned char>(settings.value[i]);
      SIZE_T done = 0;
      if (!WriteProcessMemory(process, reinterpret_cast<void*>(module.address[i]), &new_value, 1, &done) || done != 1) {
        std::fflush(stdout);
        throw Failure{"cannot write " + std::string(kSwitchNames[i]) + " into the process (" + LastError() +
                      "); written before it: " + (written.empty() ? "nothing" : written)};
      }
      written += (written.empty() ? "" : ", ") + std::string(kSwitchNames[i]);
      if (show) std::printf("%s %d -> %d\n", kSwitchNames[i], module.value[i], new_value);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int StartTraced(const std::vector<std::string>& host, const Settings& settings) {
  std::string command = CommandLine(host);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // The tool's own standard handles, given explicitly: a GUI host gets none
  // of its own, and its trace and assertion lines then appear where the
  // tool runs.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::fflush(nullptr);
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                      &startup, &process)) {
    throw Failure{"cannot start " + host[0] + ": " + LastError()};
  }
  CloseHandle(process.hThread);
  // Every event is let go at once; the bridge's load ends the debugging.
  std::string failure;
  bool written = false, ended = false;
  DWORD exit_code = 0;
  DEBUG_EVENT event{};
  while (!written && !ended && WaitForDebugEvent(&event, INFINITE)) {
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT: {
        std::string path = event.u.LoadDll.hFile != nullptr ? FileOf(event.u.LoadDll.hFile) : "";
        if (IsBridgeFile(path)) {
          // The symbols of the very file the loader mapped, through the
          // handle the event gives.
          try {
            std::vector<unsigned char> bytes;
            std::string error;
            if (!ReadHandle(event.u.LoadDll.hFile, path, &bytes, &error)) throw Failure{error};
            std::vector<ModuleSwitches> module{ReadModule(
                process.hProcess, reinterpret_cast<std::uintptr_t>(event.u.LoadDll.lpBaseOfDll), path, std::move(bytes))};
            WriteAll(process.hProcess, module, settings, false);
          } catch (const Failure& error) {
            failure = error.message;
          }
          written = true;
        }
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      }
      case EXCEPTION_DEBUG_EVENT:
        // The loader's own breakpoint is the debugger's; every other
        // exception goes back to the host.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        exit_code = event.u.ExitProcess.dwExitCode;
        ended = true;
        break;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  if (!ended) {
    DebugSetProcessKillOnExit(FALSE);
    DebugActiveProcessStop(process.dwProcessId);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &exit_code);
  }
  CloseHandle(process.hProcess);
  if (!failure.empty()) throw Failure{failure};
  if (!written) throw Failure{host[0] + " never loaded the bridge (kelbridge.dll): nothing was set"};
  return static_cast<int>(exit_code);
}

namespace {

constexpr DWORD kAccess = PROCESS_VM_WRITE | PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION;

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

struct Bridge {
  std::uintptr_t base = 0;
  std::string path;
};

// Every copy of the bridge in the process's module list.
std::vector<Bridge> FindBridges(HANDLE process) {
  HMODULE modules[1024];
  DWORD needed = 0;
  std::vector<Bridge> bridges;
  if (EnumProcessModules(process, modules, sizeof modules, &needed)) {
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
      char name[MAX_PATH * 2] = {};
      if (GetModuleFileNameExA(process, modules[i], name, sizeof name) != 0 && IsBridgeFile(name)) {
        bridges.push_back({reinterpret_cast<std::uintptr_t>(modules[i]), name});
      }
    }
  }
  return bridges;
}

// Every switch of every copy, found and read.
std::vector<ModuleSwitches> ReadBridges(HANDLE process, const std::vector<Bridge>& bridges) {
  std::vector<ModuleSwitches> all;
  for (const Bridge& bridge : bridges) {
    std::vector<unsigned char> bytes;
    std::string error;
    if (!ReadPath(bridge.path, &bytes, &error)) throw Failure{error};
    all.push_back(ReadModule(process, bridge.base, bridge.path, std::move(bytes)));
  }
  return all;
}

}  // namespace

void ChangeRunning(const std::string& pid_text, const Settings& settings) {
  char* end = nullptr;
  unsigned long pid = std::strtoul(pid_text.c_str(), &end, 0);
  if (pid_text.empty() || *end != '\0' || pid == 0) throw Failure{"'" + pid_text + "' is not a process id"};
  HANDLE process = OpenHost(static_cast<DWORD>(pid), pid_text);
  std::vector<Bridge> bridges = FindBridges(process);
  if (bridges.empty()) {
    CloseHandle(process);
    throw Failure{"process " + pid_text + " has not loaded the bridge (kelbridge.dll)"};
  }
  try {
    WriteAll(process, ReadBridges(process, bridges), settings, true);
  } catch (...) {
    CloseHandle(process);
    throw;
  }
  CloseHandle(process);
}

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
    for (const Bridge& bridge : FindBridges(process)) {
      std::string values;
      try {
        ModuleSwitches module = ReadBridges(process, {bridge}).front();
        for (int k = 0; k < kSwitchCount; ++k) values += std::string(kSwitchNames[k]) + "=" + std::to_string(module.value[k]) + " ";
      } catch (const Failure& failure) {
        values = "(" + failure.message + ") ";
      }
      std::printf("%lu %s%s\n", static_cast<unsigned long>(pids[i]), values.c_str(), bridge.path.c_str());
      ++found;
    }
    CloseHandle(process);
  }
  if (found == 0) std::printf("no running process has the bridge loaded\n");
  if (denied > 0) std::printf("(%d processes not looked into: permission denied)\n", denied);
  std::fflush(stdout);
  return 0;
}

}  // namespace kelbridge::trace_tool
