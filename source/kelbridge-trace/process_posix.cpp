// The Linux side.  Start form: the host runs with an audit library
// (LD_AUDIT) whose object-open notification comes once the bridge is mapped
// and before it is relocated or any of its code runs, so the bytes are set
// in the host's own process with no stop and no tracer left attached
// (ptrace would need the host stopped and attached for the whole time it
// takes to see the bridge appear).  Running form: /proc/PID/maps gives the
// bridge's base and file, process_vm_writev writes the bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "trace_tool.h"

namespace kelbridge::trace_tool {

namespace {

std::string Directory(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string SelfDirectory() {
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  return Directory(std::string(self, length > 0 ? static_cast<std::size_t>(length) : 0));
}

// The audit library: beside the tool in the build tree, under
// lib/kelbridge/ in the installed package.
std::string AuditLibrary() {
  const char kName[] = "libkelbridge-trace-audit.so";
  std::string beside = SelfDirectory() + "/" + kName;
  if (access(beside.c_str(), R_OK) == 0) return beside;
  std::string installed = Directory(SelfDirectory()) + "/lib/kelbridge/" + kName;
  if (access(installed.c_str(), R_OK) == 0) return installed;
  throw Failure{std::string("cannot find ") + kName + " beside the tool or in ../lib/kelbridge"};
}

std::string SettingsText(const Settings& settings) {
  std::string text;
  for (int i = 0; i < kSwitchCount; ++i) {
    if (settings.value[i] >= 0) text += std::string(text.empty() ? "" : ",") + kSwitchNames[i];
  }
  return text;
}

[[noreturn]] void StartHost(const std::vector<std::string>& host, const Settings& settings, int report) {
  std::string audit = AuditLibrary();
  const char* previous = std::getenv("LD_AUDIT");
  if (previous != nullptr && *previous != '\0') audit = audit + ":" + previous;
  setenv("LD_AUDIT", audit.c_str(), 1);
  setenv("KELBRIDGE_TRACE_SET", SettingsText(settings).c_str(), 1);
  setenv("KELBRIDGE_TRACE_REPORT", std::to_string(report).c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& arg : host) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::string message = "error cannot start " + host[0] + ": " + std::strerror(errno) + "\n";
  if (write(report, message.data(), message.size()) < 0) _exit(127);
  _exit(127);
}

}  // namespace

int StartTraced(const std::vector<std::string>& host, const Settings& settings) {
  int report[2];
  if (pipe(report) != 0) throw Failure{std::string("cannot make a pipe: ") + std::strerror(errno)};
  fcntl(report[0], F_SETFD, FD_CLOEXEC);
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) throw Failure{std::string("cannot start the host: ") + std::strerror(errno)};
  if (child == 0) {
    close(report[0]);
    StartHost(host, settings, report[1]);
  }
  close(report[1]);
  // The audit library's one line arrives when the bridge is mapped; the
  // pipe ends when the host and whatever inherited it are gone.
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
    if (said.find('\n') != std::string::npos) break;
  }
  close(report[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int host_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (said.rfind("ok", 0) == 0) return host_status;
  if (said.rfind("error ", 0) == 0) {
    throw Failure{said.substr(6, said.find('\n') - 6)};
  }
  throw Failure{host[0] + " never loaded the bridge (libkelbridge.so): nothing was set"};
}

namespace {

struct Bridge {
  unsigned long base = 0;
  std::string path;
};

[[noreturn]] void Denied(const std::string& pid_text) {
  throw Failure{"permission denied for process " + pid_text +
                ": it runs as another user, or ptrace is restricted (/proc/sys/kernel/yama/ptrace_scope); run "
                "kelbridge-trace as the host's user, or as root"};
}

// The bridge in process `pid_text`: its load base and file, from the
// process's own list of mappings.
Bridge FindBridge(const std::string& pid_text) {
  std::string maps_path = "/proc/" + pid_text + "/maps";
  int fd = open(maps_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) Denied(pid_text);
  if (fd < 0) throw Failure{"no such process " + pid_text};
  std::string text;
  char chunk[8192];
  ssize_t got = 0;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
  bool denied = got < 0 && (errno == EACCES || errno == EPERM);
  close(fd);
  if (denied) Denied(pid_text);
  std::istringstream maps(text);
  std::string line;
  Bridge bridge;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, file;
    fields >> range >> perms >> offset >> device >> inode >> file;
    if (!file.empty() && IsBridgeFile(file) && std::strtoul(offset.c_str(), nullptr, 16) == 0) {
      bridge.base = std::strtoul(range.c_str(), nullptr, 16);
      bridge.path = file;
      return bridge;
    }
  }
  throw Failure{"process " + pid_text + " has not loaded the bridge (libkelbridge.so)"};
}

bool ReadByte(pid_t pid, unsigned long address, unsigned char* value) {
  iovec local_io{value, 1}, remote_io{reinterpret_cast<void*>(address), 1};
  return process_vm_readv(pid, &local_io, 1, &remote_io, 1, 0) == 1;
}

}  // namespace

void ChangeRunning(const std::string& pid_text, const Settings& settings) {
  char* end = nullptr;
  long pid = std::strtol(pid_text.c_str(), &end, 10);
  if (pid_text.empty() || *end != '\0' || pid <= 0) throw Failure{"'" + pid_text + "' is not a process id"};
  Bridge bridge = FindBridge(pid_text);
  SwitchOffsets offsets;
  std::string error;
  if (!FindSwitches(bridge.path.c_str(), &offsets, &error)) throw Failure{error};
  for (int i = 0; i < kSwitchCount; ++i) {
    unsigned char old_value = 0;
    unsigned long address = bridge.base + offsets.offset[i];
    if (!ReadByte(static_cast<pid_t>(pid), address, &old_value)) {
      if (errno == EPERM) Denied(pid_text);
      throw Failure{"cannot read process " + pid_text + ": " + std::strerror(errno)};
    }
    if (settings.value[i] < 0) {
      std::printf("%s %d\n", kSwitchNames[i], old_value);
      continue;
    }
    unsigned char new_value = static_cast<unsigned char>(settings.value[i]);
    iovec write_io{&new_value, 1}, remote_io{reinterpret_cast<void*>(address), 1};
    if (process_vm_writev(static_cast<pid_t>(pid), &write_io, 1, &remote_io, 1, 0) != 1) {
      if (errno == EPERM) Denied(pid_text);
      throw Failure{"cannot write into process " + pid_text + ": " + std::strerror(errno)};
    }
    std::printf("%s %d -> %d\n", kSwitchNames[i], old_value, new_value);
  }
  std::fflush(stdout);
}

int ListRunning() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) throw Failure{std::string("cannot read /proc: ") + std::strerror(errno)};
  int found = 0, denied = 0;
  while (dirent* entry = readdir(proc)) {
    std::string pid_text = entry->d_name;
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      Bridge bridge = FindBridge(pid_text);
      SwitchOffsets offsets;
      std::string error;
      std::string values;
      if (FindSwitches(bridge.path.c_str(), &offsets, &error)) {
        for (int i = 0; i < kSwitchCount; ++i) {
          unsigned char value = 0;
          bool read = ReadByte(static_cast<pid_t>(std::atol(pid_text.c_str())), bridge.base + offsets.offset[i], &value);
          values += std::string(kSwitchNames[i]) + "=" + (read ? std::to_string(value) : "?") + " ";
        }
      } else {
        values = "(" + error + ") ";
      }
      std::printf("%s %s%s\n", pid_text.c_str(), values.c_str(), bridge.path.c_str());
      ++found;
    } catch (const Failure& failure) {
      if (failure.message.rfind("permission denied", 0) == 0) ++denied;
    }
  }
  closedir(proc);
  if (found == 0) std::printf("no running process has the bridge loaded\n");
  if (denied > 0) std::printf("(%d processes not looked into: permission denied)\n", denied);
  std::fflush(stdout);
  return 0;
}

}  // namespace kelbridge::trace_tool
