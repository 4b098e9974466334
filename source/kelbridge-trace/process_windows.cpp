// The Windows side.  Start form: the host is started under the debug API,
// and at the bridge's load event (the DLL mapped, none of its code run
// yet) the bytes are written at the load base plus their symbols'
// addresses; then the tool detaches and the host runs on undebugged.
// Running form: the bridge's base and file come from the process's module
// list, and WriteProcessMemory writes the bytes.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>

#include "trace_tool.h"

namespace kelbridge::trace_tool {

namespace {

std::string LastError() {
  DWORD code = GetLastError();
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                 nullptr);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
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

// Writes the chosen bytes into `process` for a bridge at `base` loaded
// from `path`; prints them as ChangeRunning describes when `show` is set.
void WriteSwitches(HANDLE process, std::uintptr_t base, const std::string& path, const Settings& settings,
                   bool show) {
  SwitchOffsets offsets;
  std::string error;
  if (!FindSwitches(path.c_str(), &offsets, &error)) throw Failure{error};
  for (int i = 0; i < kSwitchCount; ++i) {
    void* remote = reinterpret_cast<void*>(base + offsets.offset[i]);
    unsigned char old_value = 0;
    SIZE_T done = 0;
    if (show && (!ReadProcessMemory(process, remote, &old_value, 1, &done) || done != 1)) {
      throw Failure{"cannot read the process: " + LastError()};
    }
    if (settings.value[i] < 0) {
      if (show) std::printf("%s %d\n", kSwitchNames[i], old_value);
      continue;
    }
    unsigned char new_value = static_cast<unsigned char>(settings.value[i]);
    if (!WriteProcessMemory(process, remote, &new_value, 1, &done) || done != 1) {
      throw Failure{"cannot write into the process: " + LastError()};
    }
    if (show) std::printf("%s %d -> %d\n", kSwitchNames[i], old_value, new_value);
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
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        if (IsBridgeFile(path)) {
          try {
            WriteSwitches(process.hProcess, reinterpret_cast<std::uintptr_t>(event.u.LoadDll.lpBaseOfDll), path,
                          settings, false);
          } catch (const Failure& error) {
            failure = error.message;
          }
          written = true;
        }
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

// The bridge in the process's module list, or an empty path.
Bridge FindBridge(HANDLE process) {
  HMODULE modules[1024];
  DWORD needed = 0;
  Bridge bridge;
  if (EnumProcessModules(process, modules, sizeof modules, &needed)) {
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
      char name[MAX_PATH * 2] = {};
      if (GetModuleFileNameExA(process, modules[i], name, sizeof name) != 0 && IsBridgeFile(name)) {
        bridge.path = name;
        bridge.base = reinterpret_cast<std::uintptr_t>(modules[i]);
        break;
      }
    }
  }
  return bridge;
}

}  // namespace

void ChangeRunning(const std::string& pid_text, const Settings& settings) {
  char* end = nullptr;
  unsigned long pid = std::strtoul(pid_text.c_str(), &end, 0);
  if (pid_text.empty() || *end != '\0' || pid == 0) throw Failure{"'" + pid_text + "' is not a process id"};
  HANDLE process = OpenHost(static_cast<DWORD>(pid), pid_text);
  Bridge bridge = FindBridge(process);
  if (bridge.path.empty()) {
    CloseHandle(process);
    throw Failure{"process " + pid_text + " has not loaded the bridge (kelbridge.dll)"};
  }
  try {
    WriteSwitches(process, bridge.base, bridge.path, settings, true);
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
    Bridge bridge = FindBridge(process);
    if (!bridge.path.empty()) {
      SwitchOffsets offsets;
      std::string error, values;
      if (FindSwitches(bridge.path.c_str(), &offsets, &error)) {
        for (int k = 0; k < kSwitchCount; ++k) {
          unsigned char value = 0;
          SIZE_T done = 0;
          bool read = ReadProcessMemory(process, reinterpret_cast<void*>(bridge.base + offsets.offset[k]), &value, 1,
                                        &done) && done == 1;
          values += std::string(kSwitchNames[k]) + "=" + (read ? std::to_string(value) : "?") + " ";
        }
      } else {
        values = "(" + error + ") ";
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
