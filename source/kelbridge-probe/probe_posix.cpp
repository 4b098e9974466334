#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kelbridge/binding/binding.h"
#include "kelbridge/platform/platform.h"
#include "kelbridge/platform/platform_posix.h"
#include "kelbridge/version.h"
#include "probe_platform.h"

namespace kelbridge::probe {

const char kBridgeFile[] = "libkelbridge.so." KELBRIDGE_VERSION_MAJOR_TEXT;
const char kBridgeVersionKind[] = "soname";

std::string LoadedFrom(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return "";
  return map->l_name;
}

std::string LastLoadError(const std::string& file) {
  const char* error = dlerror();
  std::string reason = error != nullptr ? error : "the loader gave no reason";
  // dlerror starts with the file it speaks of; the report names it already.
  if (reason.rfind(file + ": ", 0) == 0) reason.erase(0, file.size() + 2);
  return reason;
}

bool LastLoadMissedAModule() { return false; }

bool IsAbsolute(const std::string& directory) { return !directory.empty() && directory[0] == '/'; }

std::string RegistryPlace() {
  std::string key = kInstallKey;
  for (char& c : key) c = c == '\\' ? '/' : c;
  return std::string(platform::RegistryRoot()) + "/HKEY_LOCAL_MACHINE/" + key + "/" + kInstallValueName;
}

std::string PrivilegedSearchNote() {
  return platform::InSecureExecution()
             ? "secure-execution mode: PATH is not searched and KELBRIDGE_REGISTRY is not read"
             : "";
}

void* LoadFile(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

std::string BridgeVersion(const std::string&, void* loaded) {
  link_map* map = nullptr;
  if (loaded == nullptr || dlinfo(loaded, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "";
  const char* strings = nullptr;
  ElfW(Xword) soname = 0;
  bool has_soname = false;
  for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(entry->d_un.d_ptr);
    if (entry->d_tag == DT_SONAME) {
      soname = entry->d_un.d_val;
      has_soname = true;
    }
  }
  return strings != nullptr && has_soname ? strings + soname : "";
}

std::string OwnBridgeVersion() { return kBridgeFile; }

std::string ProbeDirectory() {
  char path[PATH_MAX + 1] = {};
  ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  return DirectoryOf(std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0));
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& file) {
  return directory.empty() || directory.back() == '/' ? directory + file : directory + "/" + file;
}

std::string FileKind(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? "missing" : std::strerror(errno);
  if (S_ISREG(info.st_mode)) return "";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISDIR(info.st_mode)) return "a directory";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
  return "not a regular file";
}

namespace {

void SplitInto(const std::string& list, char separator, std::vector<std::string>& into) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(separator, start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    bool seen = false;
    for (const std::string& place : into) seen = seen || place == entry;
    if (end > start && !seen) into.push_back(entry);
    start = end + 1;
  }
}

}  // namespace

// The loader's own places for a dlopen from the probe (LD_LIBRARY_PATH,
// the run path, the system's directories; not its cache, which names
// files rather than directories), then PATH's directories as the bridge
// walks them.
std::vector<std::string> SearchPlaces(const std::string&, bool target) {
  std::vector<std::string> places;
  void* self = dlopen(nullptr, RTLD_NOW);
  Dl_serinfo size{};
  if (self != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::unique_ptr<char[]> buffer(new char[size.dls_size]);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.get());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) SplitInto(info->dls_serpath[i].dls_name, '\0', places);
    }
  }
  if (target && !platform::InSecureExecution()) {
    if (const char* path = std::getenv("PATH")) SplitInto(path, ':', places);
  }
  return places;
}

// The host's own loader resolves its imports without running it.
std::string HostResolves(const std::string& host, const std::string& file) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    const char* loader = "/lib64/ld-linux-x86-64.so.2";
    execl(loader, loader, "--list", host.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  // "\tdornquil.dll => /opt/kel/lib/dornquil.dll (0x...)" or "=> not found".
  std::size_t at = text.find("\t" + file + " => ");
  if (at == std::string::npos) return "";
  at += file.size() + 5;
  std::string resolved = text.substr(at, text.find('\n', at) - at);
  std::size_t address = resolved.rfind(" (0x");
  if (address != std::string::npos) resolved.erase(address);
  return resolved;
}

std::string MissingDependency(const std::string&, const std::vector<std::string>&) { return ""; }

namespace {

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

}  // namespace

Child RunProbeChild(const std::vector<std::string>& arguments, int timeout_seconds) {
  Child child;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return child;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return child;
  }
  std::vector<std::string> args{"/proc/self/exe"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own, so that whatever the library starts
    // ends with it.
    setpgid(0, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return child;
  }
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&child.out, &child.err};
  double deadline = Now() + timeout_seconds;
  int open_streams = 2;
  bool timed_out = false;
  while (open_streams > 0) {
    double left = deadline - Now();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (poll(streams, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char chunk[4096];
      ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<std::size_t>(got));
      } else {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  if (timed_out) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  } else {
    // The streams closed: the child is ending, or it closed them itself
    // and goes on; it gets what is left of its time.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Now() >= deadline) {
        timed_out = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        break;
      }
      usleep(2000);
    }
  }
  if (timed_out) waitpid(pid, &status, 0);
  for (pollfd& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  if (timed_out) {
    child.end = Child::End::timed_out;
  } else if (WIFSIGNALED(status)) {
    child.end = Child::End::crashed;
    child.code = WTERMSIG(status);
    child.cause = SignalName(child.code);
  } else {
    child.end = Child::End::exited;
    child.code = WEXITSTATUS(status);
  }
  return child;
}

// A fault in a library's start-up code ends the child with its signal,
// whatever handler the probe's runtime installed (a sanitizer's reports
// and exits with a status instead).
void PrepareChild() {
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) signal(fault, SIG_DFL);
}

void SetEnvironmentPath(const std::string& value) { setenv("PATH", value.c_str(), 1); }

}  // namespace kelbridge::probe
