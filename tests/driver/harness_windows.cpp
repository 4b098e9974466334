// Scenarios on Windows (under Wine): a child process by CreateProcessA with
// an environment block of its own, and the install value written into the
// real registry.  A test of this kind runs in a Wine prefix that no other
// test uses meanwhile (tools/wine-run), so the registry is its own.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../golden/installation.h"
#include "harness.h"

namespace harness {

namespace {

constexpr const char kInstallKey[] = GOLDEN_INSTALL_KEY;

std::string ExecutableDirectory() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, sizeof path);
  std::string text = path;
  return text.substr(0, text.rfind('\\'));
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteRegistry(const Scenario& scenario) {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kInstallKey);
  if (scenario.no_key) return;
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (scenario.install_top) {
    const std::string& value = *scenario.install_top;
    // A text value is stored with its terminator; binary data has none.
    bool text = scenario.form == ValueForm::text;
    RegSetValueExA(key, "KELTOP", 0, text ? REG_SZ : REG_BINARY,
                   reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + (text ? 1 : 0)));
  }
  RegCloseKey(key);
}

// The driver's own environment without PATH, and the scenario's PATH.
std::string EnvironmentBlock(const Scenario& scenario) {
  std::string block;
  char* strings = GetEnvironmentStringsA();
  for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
    if (_strnicmp(entry, "PATH=", 5) == 0) continue;
    block.append(entry).push_back('\0');
  }
  FreeEnvironmentStringsA(strings);
  if (scenario.search_path) block.append("PATH=" + *scenario.search_path).push_back('\0');
  for (const std::string& entry : scenario.environment) block.append(entry).push_back('\0');
  block.push_back('\0');
  return block;
}

// A trace tool that a host left collecting its lines ends once it has
// written them: it is waited for, as long as a host may run, before its
// FILE and what it said are read.
void WaitForCollectors(const std::string& list) {
  std::ifstream pids(list);
  for (unsigned long pid = 0; pids >> pid;) {
    if (HANDLE tool = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
      WaitForSingleObject(tool, 120000);
      CloseHandle(tool);
    }
  }
}

HANDLE OpenForChild(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string SystemText(DWORD error) {
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                 nullptr);
  std::string said = text;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.')) said.pop_back();
  return said;
}

// GoogleTest is single-threaded on Windows (tests/CMakeLists.txt), and a
// test may run hosts from two threads at once: their failures are
// reported one at a time.
void ReportFailure(const std::string& text) {
  static std::mutex reporting;
  std::lock_guard<std::mutex> hold(reporting);
  ADD_FAILURE() << text;
}

}  // namespace

int ThreadsOfThisProgram() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    count += entry.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snapshot);
  return count;
}

char DirectorySeparator() { return '\\'; }
char Separator() { return ';'; }
std::string SystemSearchPath() { return "C:\\windows\\system32;C:\\windows"; }

std::string FixtureTop(const std::string& variant) {
  std::string bin = ExecutableDirectory();
  return bin.substr(0, bin.rfind('\\')) + "\\tests\\fixtures\\" + variant + "\\";
}

std::string ProgramPath(const std::string& name) {
  std::string path = ExecutableDirectory() + "\\" + name + ".exe";
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

std::string BinFile(const std::string& relative) {
  std::string path = ExecutableDirectory() + "\\" + relative;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

std::string SampleTop() {
  std::string bin = ExecutableDirectory();
  return bin.substr(0, bin.rfind('\\')) + "\\sample\\";
}

Outcome RunHost(const Scenario& scenario, const std::vector<std::string>& steps) {
  char temp[MAX_PATH] = {};
  GetTempPathA(sizeof temp, temp);
  char work_name[MAX_PATH] = {};
  GetTempFileNameA(temp, "kbs", 0, work_name);
  DeleteFileA(work_name);
  std::string work = work_name;
  CreateDirectoryA(work.c_str(), nullptr);
  std::string out = work + "\\out.txt", err = work + "\\err.txt";
  WriteRegistry(scenario);

  std::string directory = scenario.program_directory.empty() ? ExecutableDirectory() : scenario.program_directory;
  if (scenario.without_dornquil) {
    std::string alone = work + "\\alone";
    CreateDirectoryA(alone.c_str(), nullptr);
    for (std::string file : {scenario.program + ".exe", std::string("kelbridge.dll")}) {
      CopyFileA((directory + "\\" + file).c_str(), (alone + "\\" + file).c_str(), FALSE);
    }
    if (!scenario.dornquil_stand_in.empty()) {
      CopyFileA(scenario.dornquil_stand_in.c_str(), (alone + "\\dornquil.dll").c_str(), FALSE);
    }
    directory = alone;
  }
  std::string command = "\"" + directory + "\\" + scenario.program + ".exe\"";
  for (const std::string& step : steps) command += " \"" + step + "\"";
  std::string collectors = work + "\\collectors";
  Scenario with_list = scenario;
  with_list.environment.push_back("KBT_COLLECTORS=" + collectors);
  std::string environment = EnvironmentBlock(with_list);

  HANDLE out_file = OpenForChild(out);
  HANDLE err_file = scenario.merged ? out_file : OpenForChild(err);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_file;
  startup.hStdError = err_file;
  PROCESS_INFORMATION process{};
  Outcome outcome;
  if (out_file == INVALID_HANDLE_VALUE || err_file == INVALID_HANDLE_VALUE) {
    ReportFailure("cannot make the host's output files in " + work + ": Windows error " +
                  std::to_string(GetLastError()));
  } else if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, environment.data(), work.c_str(),
                             &startup, &process)) {
    // Said in full: a start that fails under load must name its cause,
    // with whatever the process that did not start wrote.
    DWORD error = GetLastError();
    ReportFailure("cannot start " + command + ": " + SystemText(error) + " (Windows error " + std::to_string(error) +
                  "); it wrote: " + ReadFile(err) + ReadFile(out));
  } else {
    // A host that hangs is ended after two minutes, so that one
    // scenario's hang fails that scenario and not the whole run.
    if (WaitForSingleObject(process.hProcess, 120000) == WAIT_TIMEOUT) {
      TerminateProcess(process.hProcess, kTimedOut);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    outcome.exit_code = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    WaitForCollectors(collectors);
  }
  DeleteFileA(collectors.c_str());
  CloseHandle(out_file);
  if (!scenario.merged) CloseHandle(err_file);
  SortLines(outcome, ReadFile(out), scenario.merged ? "" : ReadFile(err), scenario.merged);
  DeleteFileA(out.c_str());
  DeleteFileA(err.c_str());
  if (scenario.without_dornquil) {
    for (std::string file : {scenario.program + ".exe", std::string("kelbridge.dll"), std::string("dornquil.dll")}) {
      DeleteFileA((work + "\\alone\\" + file).c_str());
    }
    RemoveDirectoryA((work + "\\alone").c_str());
  }
  RemoveDirectoryA(work.c_str());
  return outcome;
}

}  // namespace harness
