// The Linux side.  Start form: the host runs with an audit library
// (LD_AUDIT) whose object-open notification comes once the bridge is mapped
// and before it is relocated or any of its code runs, so the bytes are set
// in the host's own process with no stop and no tracer left attached
// (ptrace would need the host stopped and attached for the whole time it
// takes to see the bridge appear).  The audit library reports into a file
// of the tool's own.  Running form: /proc/PID/maps gives every image the
// loader mapped; each is read in the host's memory for the bridge's switch
// description, and process_vm_writev writes the bytes once every switch of
// every copy of the bridge has been found and read.  No file is read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host_root_posix.h"
#include "host_text.h"
#include "process_memory_posix.h"
#include "running.h"
#include "trace_tool.h"

namespace kelbridge::trace_tool {

namespace {

std::string Directory(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string SelfDirectory() {
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  return Directory(std::string(self, length > 0 ? static_cast<std::size_t>(length) : 0));
}

// The audit library: beside the tool in the build tree, under the library
// directory's kelbridge/ in the installed package.
std::string AuditLibrary() {
  const char kName[] = "libkelbridge-trace-audit.so";
  std::string beside = SelfDirectory() + "/" + kName;
  if (access(beside.c_str(), R_OK) == 0) return beside;
  std::string installed = SelfDirectory() + "/" KELBRIDGE_AUDIT_DIRECTORY "/" + kName;
  if (access(installed.c_str(), R_OK) == 0) return installed;
  throw Failure{std::string("cannot find ") + kName + " beside the tool or in " KELBRIDGE_AUDIT_DIRECTORY};
}

std::string SettingsText(const Settings& settings) {
  std::string text;
  for (int i = 0; i < kSwitchCount; ++i) {
    if (settings.value[i] >= 0) text += std::string(text.empty() ? "" : ",") + kSwitchNames[i];
  }
  return text;
}

// The host's program file as execvp finds it.
std::string ProgramFile(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string list = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = std::min(list.find(':', start), list.size());
    std::string candidate = (end > start ? list.substr(start, end - start) : ".") + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

// What keeps the loader from running an audit library in the host: it
// runs set-user-ID, set-group-ID programs and those with file capabilities
// in secure-execution mode, where LD_AUDIT is ignored.  "" when nothing.
std::string WhyNotAudited(const std::string& program) {
  std::string file = ProgramFile(program);
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return "";
  if ((info.st_mode & S_ISUID) && info.st_uid != geteuid()) return "is set-user-ID";
  if ((info.st_mode & S_ISGID) && info.st_gid != getegid()) return "is set-group-ID";
  if (getxattr(file.c_str(), "security.capability", nullptr, 0) > 0) return "has file capabilities";
  return "";
}

// What the host's descriptor 1 is, as a person reads it; "" when it is
// closed.
std::string StandardOutputOf(const std::string& pid_text) {
  char target[PATH_MAX] = {};
  ssize_t length = readlink(("/proc/" + pid_text + "/fd/1").c_str(), target, sizeof target - 1);
  if (length <= 0) return "";
  std::string text(target, static_cast<std::size_t>(length));
  text = Shown(text);
  if (text.rfind("pipe:", 0) == 0) return "a pipe";
  if (text.rfind("socket:", 0) == 0) return "a socket";
  if (text == "/dev/null") return "/dev/null";
  if (text.rfind("/dev/pts/", 0) == 0 || text.rfind("/dev/tty", 0) == 0) return "the terminal " + text;
  return "the file " + text;
}

[[noreturn]] void StartHost(const std::vector<std::string>& host, const Settings& settings, const std::string& report) {
  std::string audit = AuditLibrary();
  const char* previous = std::getenv("LD_AUDIT");
  if (previous != nullptr && *previous != '\0') audit = audit + ":" + previous;
  setenv("LD_AUDIT", audit.c_str(), 1);
  setenv("KELBRIDGE_TRACE_SET", SettingsText(settings).c_str(), 1);
  if (settings.set_buffer) setenv("KELBRIDGE_TRACE_BUFFER", settings.buffer.c_str(), 1);
  setenv("KELBRIDGE_TRACE_REPORT", report.c_str(), 1);
  // Only this process reports, never a child of the host's.
  setenv("KELBRIDGE_TRACE_PID", std::to_string(getpid()).c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& arg : host) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::string message = "error cannot start " + host[0] + ": " + std::strerror(errno) + "\n";
  int fd = open(report.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0 && write(fd, message.data(), message.size()) < 0) _exit(127);
  _exit(127);
}

// A directory of the tool's own, holding the file the audit library
// reports into: nothing of the host's (its descriptors, its children)
// can touch it or hold it open.
class ReportFile {
 public:
  ReportFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/kelbridge-trace-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw Failure{std::string("cannot make a directory for the report: ") + std::strerror(errno)};
    directory_ = name.data();
    path_ = directory_ + "/report";
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure{std::string("cannot make the report file: ") + std::strerror(errno)};
    close(fd);
  }
  ~ReportFile() {
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  const std::string& Path() const { return path_; }
  std::string Read() const {
    std::string text;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    char chunk[4096];
    for (ssize_t got; fd >= 0 && text.size() < 65536 && (got = read(fd, chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    if (fd >= 0) close(fd);
    return text;
  }

 private:
  std::string directory_, path_;
};

}  // namespace

namespace {

volatile sig_atomic_t stop_requested = 0;

void OnStop(int) { stop_requested = 1; }

// The host's end, as its pidfd tells it (readable once the process has
// ended, a zombie too), or else as kill and its state in /proc tell it.
class HostEnd {
 public:
  explicit HostEnd(pid_t pid) : pid_(pid), fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~HostEnd() {
    if (fd_ >= 0) close(fd_);
  }
  HostEnd(const HostEnd&) = delete;
  HostEnd& operator=(const HostEnd&) = delete;
  bool Ended() const {
    if (fd_ >= 0) {
      pollfd ready{fd_, POLLIN, 0};
      return poll(&ready, 1, 0) == 1;
    }
    if (kill(pid_, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t state = text.rfind(')');
    return state == std::string::npos || state + 2 >= text.size() || text[state + 2] == 'Z' || text[state + 2] == 'X';
  }

 private:
  pid_t pid_;
  int fd_;
};

// A host that takes another user after its buffer was made cannot open
// the buffer any more, and its lines are lost: said at once, and again in
// the line of lost lines.  A copy of the bridge that mapped the buffer
// before keeps it.
class HostUserWatch {
 public:
  HostUserWatch(pid_t pid, Collector& collector) : pid_(pid), collector_(collector) {}
  void Check() {
    const auto now = std::chrono::steady_clock::now();
    if (said_ || now < next_ || collector_.Bridges() > 0) return;
    next_ = now + std::chrono::milliseconds(250);
    uid_t uid = 0;
    gid_t gid = 0;
    if (!FileSystemIds(static_cast<unsigned long>(pid_), &uid, &gid)) return;
    const unsigned long owner = collector_.BufferUser();
    if (uid == owner || uid == 0) return;
    said_ = true;
    std::string why = "the host now runs as user " + std::to_string(uid) + " and cannot open the trace buffer, which is user " +
                      std::to_string(owner) + "'s";
    collector_.LoseUncounted(why);
    std::fflush(stdout);
    std::fprintf(stderr, "kelbridge-trace: warning: %s: its trace lines are lost\n", why.c_str());
  }

 private:
  pid_t pid_;
  Collector& collector_;
  std::chrono::steady_clock::time_point next_{};
  bool said_ = false;
};

// How the started host ended, said of the calls it was inside then.
std::string EndedInside(int status) {
  if (WIFSIGNALED(status)) {
    return "the host was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "the host exited first";
}

// The started host's status, once its lines are collected.
int CollectUntilEnd(pid_t child, Collector& collector) {
  HostUserWatch user(child, collector);
  int status = 0;
  for (;;) {
    user.Check();
    bool moved = collector.Drain();
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) break;
    if (!moved) collector.Rest();
  }
  collector.Finish("the host ended while writing them");
  return status;
}

}  // namespace

void WatchForStop() {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool StopRequested() { return stop_requested != 0; }

int StartTraced(const std::vector<std::string>& host, Settings settings, Collection collection) {
  // The host's next file would take descriptor 1, and the trace lines with it.
  if (!collection.lines && fcntl(1, F_GETFD) < 0) {
    throw Failure{"standard output is closed: the host's first file would receive the trace lines; give -o FILE"};
  }
  std::string why = WhyNotAudited(host[0]);
  if (!why.empty()) {
    throw Failure{host[0] + " " + why + ": the loader ignores LD_AUDIT for it, so nothing can be set at its start; "
                  "start it as usual and use kelbridge-trace --pid"};
  }
  std::unique_ptr<Collector> collector;
  if (collection.lines) {
    collector = StartCollecting(collection, BufferOwner{});
    settings.set_buffer = true;
    settings.buffer = collector->BufferName();
    // Ctrl-C reaches the host too; the tool collects until the host ends.
    WatchForStop();
  }
  ReportFile report;
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) throw Failure{std::string("cannot start the host: ") + std::strerror(errno)};
  if (child == 0) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGBUS}) signal(signal_number, SIG_DFL);
    StartHost(host, settings, report.Path());
  }
  if (collection.calls != nullptr) collection.calls->SetProcess(static_cast<unsigned long>(child), JoinedWords(host));
  // The host alone is waited for, not whatever it started.
  int status = 0;
  if (collector) {
    status = CollectUntilEnd(child, *collector);
  } else {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  int host_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream said(report.Read());
  bool audited = false, set = false;
  for (std::string line; std::getline(said, line);) {
    if (line == "audit") audited = true;
    if (line.rfind("ok", 0) == 0) set = true;
    if (line.rfind("error ", 0) == 0) throw Failure{line.substr(6)};
  }
  if (set) return collector ? CollectedStatus(*collector, host_status, collection.calls, EndedInside(status)) : host_status;
  if (!audited) {
    throw Failure{"the loader never ran kelbridge-trace's audit library in " + host[0] +
                  " (it ignores LD_AUDIT in secure-execution mode, and a host may replace LD_AUDIT): nothing was "
                  "set; use kelbridge-trace --pid"};
  }
  // The audit library ran but saw no bridge: the host never loaded one, or
  // it executed a program of its own with LD_AUDIT replaced.
  throw Failure{host[0] + " never loaded the bridge (libkelbridge.so): nothing was set (a host that runs another "
                "program with its own LD_AUDIT is traced with kelbridge-trace --pid)"};
}

namespace {

[[noreturn]] void Denied(const std::string& pid_text) {
  if (geteuid() == 0) {
    throw Failure{"permission denied for process " + pid_text +
                  ": the system refuses root too (a process of another user namespace, a kernel thread, or one a "
                  "security module protects)"};
  }
  throw Failure{"permission denied for process " + pid_text +
                ": it runs as another user, or ptrace is restricted (/proc/sys/kernel/yama/ptrace_scope); run "
                "kelbridge-trace as the host's user, or as root"};
}

// One line of /proc/PID/maps.  The path is the rest of the line, blanks
// and all; a file deleted or replaced since it was mapped ends in
// " (deleted)".
struct Mapping {
  unsigned long start = 0, end = 0, offset = 0, inode = 0;
  unsigned major = 0, minor = 0;
  std::string perms, path;
  bool Writable() const { return perms.size() >= 2 && perms[1] == 'w'; }
  bool Executable() const { return perms.size() >= 3 && perms[2] == 'x'; }
};

std::vector<Mapping> ReadMaps(const std::string& pid_text) {
  std::string maps_path = "/proc/" + pid_text + "/maps";
  int fd = open(maps_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) Denied(pid_text);
  if (fd < 0) throw Failure{"no such process " + pid_text};
  // No genuine process comes near the bound: past it, a host's own
  // mappings are not looked at.
  constexpr std::size_t kMaxMapsText = 16 << 20;
  std::string text;
  char chunk[8192];
  ssize_t got = 0;
  while (text.size() < kMaxMapsText && (got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
  bool denied = got < 0 && (errno == EACCES || errno == EPERM);
  close(fd);
  if (denied) Denied(pid_text);
  std::vector<Mapping> maps;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Mapping m;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu %n", &m.start, &m.end, perms, &m.offset, &m.major,
                    &m.minor, &m.inode, &path_at) < 7) {
      continue;
    }
    m.perms = perms;
    // A file's name is the host's to choose: it is only ever shown.
    if (path_at > 0 && static_cast<std::size_t>(path_at) <= line.size()) m.path = Shown(line.substr(static_cast<std::size_t>(path_at)));
    maps.push_back(m);
  }
  return maps;
}

// One image that the loader mapped: its base, file and mappings (those of
// its file, and the anonymous one that continues its last writable one,
// where the rest of its zeroed data lies).
struct Image {
  unsigned long base = 0;
  Mapping first;
  std::vector<Mapping> parts;
  bool Executable() const {
    for (const Mapping& part : parts) {
      if (part.Executable()) return true;
    }
    return false;
  }
  bool WritableAt(unsigned long address) const {
    for (const Mapping& part : parts) {
      if (part.Writable() && address >= part.start && address < part.end) return true;
    }
    return false;
  }
};

// Every image of a file that the process has mapped, whatever its name,
// up to kMaxImages: a host's own mappings must not make a tool slow or
// large.  A part keeps no path: its image's first mapping names it.
constexpr std::size_t kMaxImages = 4096;
std::vector<Image> MappedImages(const std::vector<Mapping>& maps) {
  std::vector<Image> images;
  for (std::size_t i = 0; i < maps.size() && images.size() < kMaxImages; ++i) {
    const Mapping& m = maps[i];
    if (m.offset != 0 || m.inode == 0) continue;
    Image image;
    image.base = m.start;
    image.first = m;
    for (std::size_t k = i; k < maps.size(); ++k) {
      const Mapping& part = maps[k];
      bool same_file = part.inode == m.inode && part.major == m.major && part.minor == m.minor;
      if (k > i && same_file && part.offset == 0) break;  // another copy starts
      bool zeroed_rest = part.inode == 0 && !image.parts.empty() && image.parts.back().end == part.start &&
                         image.parts.back().Writable() && part.Writable() && part.path.empty();
      if (same_file || zeroed_rest) {
        image.parts.push_back(part);
        image.parts.back().path.clear();
      }
      else if (k > i && !same_file && part.inode != 0) break;
    }
    // The loader maps code; a host's own mapping of a file is data only.
    if (image.Executable()) images.push_back(image);
  }
  return images;
}

bool ReadByte(pid_t pid, unsigned long address, unsigned char* value) {
  return ReadMemoryOf(pid, address, value, 1);
}

bool WriteByte(pid_t pid, unsigned long address, unsigned char value) {
  iovec local_io{&value, 1}, remote_io{reinterpret_cast<void*>(address), 1};
  return process_vm_writev(pid, &local_io, 1, &remote_io, 1, 0) == 1;
}

// A buffer name written as BufferNameBytes says: all but its first byte, then that.
bool WriteBufferName(pid_t pid, unsigned long address, const std::vector<unsigned char>& bytes) {
  if (bytes.size() > 1) {
    std::vector<unsigned char> rest(bytes.begin() + 1, bytes.end());
    iovec local_io{rest.data(), rest.size()}, remote_io{reinterpret_cast<void*>(address + 1), rest.size()};
    if (process_vm_writev(pid, &local_io, 1, &remote_io, 1, 0) != static_cast<ssize_t>(rest.size())) return false;
  }
  return WriteByte(pid, address, bytes[0]);
}

// Every switch of one copy of the bridge: where it lies and what it holds now.
struct ImageSwitches {
  Image image;
  unsigned long address[kSwitchCount] = {};
  unsigned char value[kSwitchCount] = {};
  unsigned long buffer_name = 0;
  unsigned long lines_dropped = 0;
  std::uint64_t dropped = 0;  // its traceLinesDropped
  std::string buffer;  // its traceBufferName: "" while the lines go to standard output
};

// The buffer name a bridge holds: its text up to the terminator.
std::string BufferNameAt(pid_t pid, unsigned long address) {
  std::vector<char> bytes(kBufferNameSize, '\0');
  if (!ReadMemoryOf(pid, address, bytes.data(), bytes.size())) return "";
  return std::string(bytes.data(), strnlen(bytes.data(), bytes.size()));
}


// How long process `pid` has run, in seconds; 0 when it cannot be read.
double AgeOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t after = text.rfind(')');
  if (after == std::string::npos) return 0;
  std::istringstream fields(text.substr(after + 2));
  std::string field;
  unsigned long long started = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) started = std::strtoull(field.c_str(), nullptr, 10);
  }
  std::ifstream uptime("/proc/uptime");
  double up = 0;
  uptime >> up;
  const double age = up - static_cast<double>(started) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return age > 0 ? age : 0;
}

// A copy's count of the lines it dropped, 0 when it cannot be read.
std::uint64_t DroppedAt(pid_t pid, unsigned long address) {
  std::uint64_t dropped = 0;
  return ReadMemoryOf(pid, address, &dropped, sizeof dropped) ? dropped : 0;
}

// Every copy of the bridge among the images, found by the switch
// description in the host's memory, with every switch read; or why not.
std::vector<ImageSwitches> ReadAll(pid_t pid, const std::string& pid_text, const std::vector<Image>& images) {
  auto read = [pid](std::uint64_t address, void* out, std::size_t size) {
    return ReadMemoryOf(pid, address, out, size);
  };
  // A genuine host has a copy or two: one that has more is not looked
  // into past kMaxCopies, and is not written into at all.
  constexpr std::size_t kMaxCopies = 16;
  std::vector<ImageSwitches> all;
  for (const Image& image : images) {
    description::Bridge bridge;
    std::string why;
    errno = 0;
    description::Found found = description::Read(read, image.base, &bridge, &why);
    if (found == description::Found::nothing && errno == EPERM) Denied(pid_text);
    if (found == description::Found::nothing) continue;
    if (found == description::Found::refused) throw Failure{image.first.path + ": " + why};
    ImageSwitches entry;
    entry.image = image;
    for (int i = 0; i < kSwitchCount; ++i) {
      entry.address[i] = bridge.address[i];
      if (!image.WritableAt(entry.address[i])) {
        throw Failure{image.first.path + ": " + kSwitchNames[i] + " does not lie in a writable mapping of the image"};
      }
      if (!ReadByte(pid, entry.address[i], &entry.value[i])) {
        if (errno == EPERM) Denied(pid_text);
        throw Failure{"cannot read process " + pid_text + ": " + std::strerror(errno)};
      }
    }
    entry.buffer_name = bridge.buffer_name;
    if (!image.WritableAt(entry.buffer_name) || !image.WritableAt(entry.buffer_name + kBufferNameSize - 1)) {
      throw Failure{image.first.path + ": " + kBufferName + " does not lie in a writable mapping of the image"};
    }
    entry.buffer = BufferNameAt(pid, entry.buffer_name);
    entry.lines_dropped = bridge.lines_dropped;
    entry.dropped = DroppedAt(pid, entry.lines_dropped);
    if (all.size() == kMaxCopies) {
      throw Failure{"process " + pid_text + " has more than " + std::to_string(kMaxCopies) +
                    " copies of the bridge loaded: not looked into"};
    }
    all.push_back(entry);
  }
  return all;
}

pid_t ParsePid(const std::string& pid_text) {
  char* end = nullptr;
  long pid = std::strtol(pid_text.c_str(), &end, 10);
  if (pid_text.empty() || *end != '\0' || pid <= 0 || pid > 0x7fffffff) {
    throw Failure{"'" + pid_text + "' is not a process id"};
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

namespace {

// What a file that is no trace buffer is, for a person.
std::string KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Whether process `pid` runs this very kelbridge-trace (the same file,
// not one of that name that any user may make) and has the file
// `identity` mapped, as a collector holds its buffer.
Holder HolderOf(pid_t pid, const struct stat& identity) {
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat theirs {}, ours {};
  if (stat((proc + "/exe").c_str(), &theirs) != 0) return errno == ENOENT || errno == ESRCH ? Holder::gone : Holder::unseen;
  if (stat("/proc/self/exe", &ours) != 0 || theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino) {
    return Holder::other;
  }
  int fd = open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Holder::unseen;
  close(fd);
  for (const Mapping& m : ReadMaps(std::to_string(pid))) {
    if (m.inode == identity.st_ino && makedev(m.major, m.minor) == identity.st_dev) return Holder::holds;
  }
  return Holder::other;
}

}  // namespace

Collecting CollectorOf(const std::string& name, unsigned long host_pid) {
  Collecting collecting;
  if (name.empty()) return collecting;
  const std::string shown = Shown(name);
  collecting.state = Collecting::gone;
  collecting.text = "its trace buffer " + shown + " is gone";
  // The name is the host's to write: it is opened where the host would
  // open it, with the host's rights, and taken only as a regular file.
  int fd = -1;
  try {
    fd = HostRoot(host_pid).Open(name, O_RDONLY);
  } catch (const Failure& failure) {
    collecting.text = "its trace buffer " + shown + " cannot be looked at (" + failure.message + ")";
    return collecting;
  }
  if (fd < 0 && errno == ELOOP) collecting.text = "its trace buffer " + shown + " is a symbolic link, not a trace buffer";
  else if (fd < 0 && errno != ENOENT) collecting.text = "its trace buffer " + shown + " cannot be opened (" + std::strerror(errno) + ")";
  if (fd < 0) return collecting;
  struct stat identity {};
  trace_buffer::Header header{};
  bool regular = fstat(fd, &identity) == 0 && S_ISREG(identity.st_mode);
  bool read_whole = regular && identity.st_size >= static_cast<off_t>(trace_buffer::kHeaderSize) &&
                    pread(fd, &header, trace_buffer::kHeaderSize, 0) == static_cast<ssize_t>(trace_buffer::kHeaderSize);
  close(fd);
  if (!regular) {
    collecting.text = shown + " is " + KindOf(identity.st_mode) + ", not a trace buffer";
    return collecting;
  }
  if (!read_whole || std::memcmp(header.magic, trace_buffer::kMagic, sizeof header.magic) != 0) {
    collecting.text = shown + " is not a trace buffer";
    return collecting;
  }
  const std::string destination = Shown(std::string(header.destination, strnlen(header.destination, sizeof header.destination)));
  auto pid = static_cast<pid_t>(header.collector);
  Holder holder = pid > 0 && static_cast<std::uint64_t>(pid) == header.collector ? HolderOf(pid, identity) : Holder::other;
  // Root's tool is not kept out by a less privileged user's collector
  // (which that user could run with anything loaded into it).
  struct stat owner {};
  if (holder == Holder::holds && geteuid() == 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 &&
      owner.st_uid != 0) {
    holder = Holder::lesser;
  }
  return CollectingOf(holder, destination, header.collector, owner.st_uid);
}

namespace {

// Writes every chosen byte of every copy, printing each as ChangeRunning
// says; a failure names what had been written before it.
void WriteAll(pid_t pid, const std::string& pid_text, const std::vector<ImageSwitches>& all, const Settings& settings,
              const std::string& collected_into) {
  std::string written;
  auto fail_write = [&](const std::string& what) {
    std::string why = errno == EPERM ? "permission denied" : std::strerror(errno);
    std::fflush(stdout);
    throw Failure{"cannot write " + what + " into process " + pid_text + " (" + why +
                  "); written before it: " + (written.empty() ? "nothing" : written)};
  };
  for (const ImageSwitches& entry : all) {
    if (all.size() > 1) std::printf("%s:\n", entry.image.first.path.c_str());
    // The buffer's name first, so that a switch turned on finds its lines' place.
    if (settings.set_buffer) {
      if (!WriteBufferName(pid, entry.buffer_name, BufferNameBytes(settings.buffer))) fail_write(kBufferName);
      written += (written.empty() ? "" : ", ") + std::string(kBufferName);
    }
    for (int i = 0; i < kSwitchCount; ++i) {
      if (settings.value[i] < 0) {
        std::printf("%s %d\n", kSwitchNames[i], entry.value[i]);
        continue;
      }
      unsigned char new_value = static_cast<unsigned char>(settings.value[i]);
      if (!WriteByte(pid, entry.address[i], new_value)) fail_write(kSwitchNames[i]);
      written += (written.empty() ? "" : ", ") + std::string(kSwitchNames[i]);
      std::printf("%s %d -> %d\n", kSwitchNames[i], entry.value[i], new_value);
    }
    auto after = [&](int k) { return settings.value[k] >= 0 ? settings.value[k] : entry.value[k]; };
    Collecting collecting = CollectorOf(entry.buffer, static_cast<unsigned long>(pid));
    std::string now = settings.set_buffer ? collected_into : collecting.state == Collecting::none ? "" : LinesGoTo(collecting);
    std::string line = LinesLine(LinesGoTo(collecting), now, after(kVek) == 1 || after(kGetSet) == 1,
                                 [&] { return StandardOutputOf(pid_text); }, "none: descriptor 1 is closed");
    std::printf("%s\n", line.c_str());
    if (entry.dropped > 0) std::printf("%s\n", DroppedLine(entry.dropped, AgeOf(pid)).c_str());
  }
  std::fflush(stdout);
}

// Whether every copy is still the image it was: its ELF header where it
// was mapped, and its buffer name where it was.
bool StillMapped(pid_t pid, const std::vector<ImageSwitches>& all) {
  for (const ImageSwitches& entry : all) {
    char magic[4] = {};
    unsigned char byte = 0;
    if (!ReadMemoryOf(pid, entry.image.base, magic, sizeof magic) || std::memcmp(magic, "\x7f" "ELF", 4) != 0 ||
        !ReadByte(pid, entry.buffer_name, &byte)) {
      return false;
    }
  }
  return true;
}

// The bytes a collecting tool changed, set back to what they were, and
// its buffer's name taken out where it still stands, so that the host's
// lines go where they went before; the host may have ended meanwhile.
void SetBack(pid_t pid, const std::vector<ImageSwitches>& all, const Settings& settings) {
  for (const ImageSwitches& entry : all) {
    for (int i = 0; i < kSwitchCount; ++i) {
      if (settings.value[i] >= 0 && settings.value[i] != entry.value[i]) WriteByte(pid, entry.address[i], entry.value[i]);
    }
    if (BufferNameAt(pid, entry.buffer_name) == settings.buffer) WriteBufferName(pid, entry.buffer_name, BufferNameBytes(entry.buffer));
  }
}

}  // namespace

namespace {

std::string CommandLine(const std::string& pid_text);

// A running host on Linux: its copies, read through /proc and its memory.
class PosixHost : public RunningHost {
 public:
  PosixHost(const std::string& pid_text, pid_t pid, std::vector<ImageSwitches> all)
      : pid_text_(pid_text), pid_(pid), all_(std::move(all)), end_(pid) {}
  const std::string& PidText() const override { return pid_text_; }
  unsigned long ProcessId() const override { return static_cast<unsigned long>(pid_); }
  std::string CommandLine() const override { return trace_tool::CommandLine(pid_text_); }
  BufferOwner Owner() const override { return BufferOwner{static_cast<unsigned long>(pid_)}; }
  std::vector<std::string> Buffers() const override {
    std::vector<std::string> buffers;
    for (const ImageSwitches& entry : all_) buffers.push_back(entry.buffer);
    return buffers;
  }
  void WriteAll(const Settings& settings, const std::string& collected_into) override {
    trace_tool::WriteAll(pid_, pid_text_, all_, settings, collected_into);
  }
  void SetBack(const Settings& settings) override { trace_tool::SetBack(pid_, all_, settings); }
  bool Ended() override { return end_.Ended(); }
  bool StillThere() override { return StillMapped(pid_, all_); }
  std::vector<std::uint64_t> Dropped() override {
    std::vector<std::uint64_t> dropped;
    for (const ImageSwitches& entry : all_) dropped.push_back(DroppedAt(pid_, entry.lines_dropped));
    return dropped;
  }
  double Age() override { return AgeOf(pid_); }
  void Rest(Collector& collector) override { collector.Rest(); }
  void Watch(Collector& collector) override {
    if (!user_) user_ = std::make_unique<HostUserWatch>(pid_, collector);
    user_->Check();
  }

 private:
  std::string pid_text_;
  pid_t pid_;
  std::vector<ImageSwitches> all_;
  HostEnd end_;
  std::unique_ptr<HostUserWatch> user_;
};

}  // namespace

int ChangeRunning(const std::string& pid_text, Settings settings, Collection collection) {
  pid_t pid = ParsePid(pid_text);
  // Every switch of every copy is found and read before the first byte
  // is written.
  std::vector<ImageSwitches> all = ReadAll(pid, pid_text, MappedImages(ReadMaps(pid_text)));
  if (all.empty()) throw Failure{"process " + pid_text + " has not loaded the bridge (libkelbridge.so)"};
  PosixHost host(pid_text, pid, std::move(all));
  return ChangeRunningHost(host, std::move(settings), std::move(collection));
}

namespace {

// The process's command line as a shell would take it back: its words
// joined by blanks, a word with a blank or a quote in single quotes; its
// name in brackets when it has none (a process that is exiting).
std::string CommandLine(const std::string& pid_text) {
  std::ifstream file("/proc/" + pid_text + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string line;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\0', start), text.size());
    std::string word = Shown(text.substr(start, end - start));
    if (word.empty() || word.find_first_of(" \t'\"") != std::string::npos) {
      std::string quoted = "'";
      for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      word = quoted + "'";
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  if (!line.empty()) return line;
  std::ifstream comm("/proc/" + pid_text + "/comm");
  std::string name;
  std::getline(comm, name);
  return "[" + Shown(name) + "]";
}

}  // namespace

int ListRunning() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) throw Failure{std::string("cannot read /proc: ") + std::strerror(errno)};
  int found = 0, denied = 0, late = 0;
  // However many processes a host's user starts to slow it, --list
  // answers within a bound.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dirent* entry = readdir(proc)) {
    std::string pid_text = entry->d_name;
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ParsePid(pid_text) == getpid()) continue;
    if (std::chrono::steady_clock::now() >= until) {
      ++late;
      continue;
    }
    // A host is named by its pid and command line; each copy of the
    // bridge in it by its switches and file, indented below.
    std::vector<std::string> copies;
    try {
      std::vector<Image> images = MappedImages(ReadMaps(pid_text));
      try {
        for (const ImageSwitches& copy : ReadAll(ParsePid(pid_text), pid_text, images)) {
          std::string values;
          for (int i = 0; i < kSwitchCount; ++i) values += std::string(kSwitchNames[i]) + "=" + std::to_string(copy.value[i]) + " ";
          copies.push_back(values + copy.image.first.path);
          copies.push_back("  trace lines: " + LinesGoTo(CollectorOf(copy.buffer, static_cast<unsigned long>(ParsePid(pid_text)))));
          if (copy.dropped > 0) copies.push_back("  " + DroppedLine(copy.dropped, AgeOf(ParsePid(pid_text))));
        }
      } catch (const Failure& failure) {
        if (failure.message.rfind("permission denied", 0) == 0) throw;
        copies.push_back("(" + failure.message + ")");
      }
    } catch (const Failure& failure) {
      if (failure.message.rfind("permission denied", 0) == 0) ++denied;
      continue;
    }
    if (copies.empty()) continue;
    std::printf("%s %s\n", pid_text.c_str(), CommandLine(pid_text).c_str());
    for (const std::string& copy : copies) std::printf("  %s\n", copy.c_str());
    ++found;
  }
  closedir(proc);
  if (found == 0) std::printf("no running process has the bridge loaded\n");
  if (denied > 0) std::printf("(%d %s not looked into: permission denied)\n", denied, denied == 1 ? "process" : "processes");
  if (late > 0) std::printf("(%d %s not looked into: --list looks for 10 s at most)\n", late, late == 1 ? "process" : "processes");
  std::fflush(stdout);
  return 0;
}

}  // namespace kelbridge::trace_tool
