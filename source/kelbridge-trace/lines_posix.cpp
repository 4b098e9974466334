// The Linux side of the collector: FILE written under an exclusive lock,
// so that two tools appending to one FILE never interleave and a short
// write can be cut back to its last whole line; the buffer a file in a
// tmpfs that the host's user may open, its space taken in full before the
// host sees it, so that no page of it can fail the host later.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "collector.h"
#include "host_root_posix.h"
#include "trace_tool.h"

namespace kelbridge::trace_tool {

namespace {

// Writes `lines` at the end of `fd`, whole lines only; returns the bytes
// of whole lines that landed.  Under the lock the end is the tool's own,
// so a write cut short is cut back to its last whole line and nothing
// torn stays for the next write to run into.
// A FILE that another program holds locked is not waited for here: the
// lines are kept (*busy), and the caller tries again.
std::size_t WriteWholeLines(int fd, bool regular, const std::string& name, const std::string& lines,
                            std::string* cause, bool* busy) {
  *busy = false;
  // A FILE removed while the tool writes it takes lines nobody can read.
  struct stat now {};
  if (regular && fstat(fd, &now) == 0 && now.st_nlink == 0) {
    *cause = name + " was deleted while the tool wrote it";
    return 0;
  }
  if (regular && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) {
      *busy = true;
      return 0;
    }
  }
  struct stat info {};
  off_t end = regular && fstat(fd, &info) == 0 ? info.st_size : 0;
  std::size_t done = 0;
  int error = 0;
  while (done < lines.size()) {
    ssize_t wrote = write(fd, lines.data() + done, lines.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = wrote < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  std::size_t whole = done;
  if (done < lines.size()) {
    whole = lines.rfind('\n', done == 0 ? 0 : done - 1);
    whole = whole == std::string::npos || done == 0 ? 0 : whole + 1;
    if (regular && whole < done && ftruncate(fd, end + static_cast<off_t>(whole)) != 0) whole = done;
    if (error == ENOSPC) *cause = "the file system of " + name + " is full (" + std::strerror(error) + ")";
    else if (error == EFBIG) *cause = name + " reached the largest size allowed (" + std::strerror(error) + ")";
    else if (error == EPIPE) *cause = name + " was closed by its reader";
    else *cause = "writing " + name + " failed (" + std::strerror(error) + ")";
  }
  if (regular) flock(fd, LOCK_UN);
  return whole;
}

class FileOutput : public LineOutput {
 public:
  FileOutput(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {
    struct stat info {};
    regular_ = fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
  }
  ~FileOutput() override {
    if (owned_) close(fd_);
  }
  const std::string& Name() const override { return name_; }
  std::size_t Write(const std::string& lines, std::string* cause) override {
    return WriteWholeLines(fd_, regular_, name_, lines, cause, &busy_);
  }
  bool Busy() const override { return busy_; }

 private:
  int fd_;
  bool owned_;
  bool regular_ = false;
  bool busy_ = false;
  std::string name_;
};

}  // namespace

std::unique_ptr<LineOutput> OpenLineOutput(const std::string& file, const OutputUse& use) {
  // A reader that goes away, or a file that reaches its size limit, is a
  // cause of lost lines, not the tool's end.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  if (file == "-") {
    if (fcntl(1, F_GETFD) < 0) throw Failure{std::string(use.option) + " -: the tool's standard output is closed"};
    return std::make_unique<FileOutput>(1, false, "the standard output of kelbridge-trace");
  }
  // The directory's real path and the file's own name, as messages name it.
  std::size_t slash = file.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    throw Failure{std::string(use.option) + " '" + file + "' names a directory, not a file"};
  }
  char real[PATH_MAX] = {};
  if (realpath(directory.c_str(), real) == nullptr) {
    throw Failure{"cannot write " + std::string(use.what) + " to '" + file + "': " + std::strerror(errno)};
  }
  std::string path = std::string(real) + (std::string(real) == "/" ? "" : "/") + name;
  // Made for the tool's user and never world-writable; a symbolic link
  // planted where the file is to be is refused, not followed; a FIFO with
  // no reader is refused rather than waited for.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP) throw Failure{"'" + file + "' is a symbolic link: give the file itself"};
  if (fd < 0) throw Failure{"cannot write " + std::string(use.what) + " to '" + file + "': " + std::strerror(errno)};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw Failure{"'" + file + "' is not a regular file"};
  }
  // A file that another user owns or may write is theirs to change under
  // the tool (and, in a sticky directory, to keep): the tool writes only
  // its own user's files.
  std::string untrusted = info.st_uid != geteuid() ? "belongs to user " + std::to_string(info.st_uid)
                          : (info.st_mode & S_IWOTH) != 0 ? "is writable by every user"
                          : (info.st_mode & S_IWGRP) != 0 && info.st_gid != getegid()
                              ? "is writable by group " + std::to_string(info.st_gid)
                              : "";
  if (!untrusted.empty()) {
    close(fd);
    throw Failure{"'" + file + "' " + untrusted + ", so it cannot be trusted: remove it, or give a file of your own"};
  }
  fcntl(fd, F_SETFL, O_APPEND);
  if (use.replace && ftruncate(fd, 0) != 0) {
    std::string why = std::strerror(errno);
    close(fd);
    throw Failure{"cannot write " + std::string(use.what) + " to '" + file + "': " + why};
  }
  return std::make_unique<FileOutput>(fd, true, path);
}

namespace {

std::string RandomName() {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throw Failure{std::string("cannot name the trace buffer: ") + std::strerror(errno)};
  }
  const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) text += std::string{digits[byte >> 4], digits[byte & 15]};
  return text;
}

// A bus error inside Guarded: the host cut the buffer's file short.
thread_local sigjmp_buf* guard = nullptr;

void OnBusError(int signal_number) {
  if (guard != nullptr) siglongjmp(*guard, 1);
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Runs `access` over the buffer's memory; false when the memory was taken
// away under it.  The handler is not blocked while it runs, so that the
// jump out of it need not set the signal mask back: a guarded access
// makes no system call.
void CatchBusErrors() {
  struct sigaction action {};
  action.sa_handler = OnBusError;
  action.sa_flags = SA_NODEFER;
  sigaction(SIGBUS, &action, nullptr);
}

bool Guard(const std::function<void()>& access) {
  sigjmp_buf here;
  if (sigsetjmp(here, 0) != 0) {
    guard = nullptr;
    return false;
  }
  guard = &here;
  access();
  guard = nullptr;
  return true;
}

// The buffer's file as the tool holds it: by descriptor, in a directory
// held by descriptor too.
struct BufferFile {
  int fd = -1;
  int directory = -1;
  std::string name;  // in `directory`
  struct stat identity {};
  void* memory = nullptr;
  std::uint64_t size = 0;
};

// The end of a buffer, however the tool ends: the bridges that still
// have it mapped are told it is closed (their lines are then counted in
// the bridge, not written), the memory of its lines is given back (a
// host's mapping of it then holds no page of it), and its file goes.
void EndBuffer(const BufferFile& file) {
  auto* header = static_cast<trace_buffer::Header*>(file.memory);
  Guard([&] { __atomic_or_fetch(&header->options, trace_buffer::kClosed, __ATOMIC_SEQ_CST); });
  fallocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(trace_buffer::kHeaderSize),
            static_cast<off_t>(file.size - trace_buffer::kHeaderSize));
  RemoveIn(file.directory, file.name, file.identity);
}

// A process of the tool's that ends the buffer when the tool is gone, even
// by SIGKILL: it waits for the end of a pipe that only the tool holds open.
// It keeps nothing else of the tool's (no standard stream, no FILE), runs
// as root's where the tool does (the host's user cannot signal it), and is
// not stopped by the signals that stop the tool.
int StartReaper(const BufferFile& file) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  pid_t reaper = fork();
  if (reaper != 0) {
    close(ends[0]);
    if (reaper < 0) {
      close(ends[1]);
      return -1;
    }
    return ends[1];
  }
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP}) signal(signal_number, SIG_IGN);
  close(ends[1]);
  for (int other = 0; other < 1024; ++other) {
    if (other != ends[0] && other != file.fd && other != file.directory) close(other);
  }
  char byte;
  while (read(ends[0], &byte, 1) != 0 && errno == EINTR) {
  }
  EndBuffer(file);
  _exit(0);
}

// The buffers that tools which ended together with their reapers (both
// killed) left in `directory`.  A buffer's tool and its reaper hold a
// lock on it while either runs, taken before its header is written, so a
// buffer of this layout whose lock is free is nobody's: it is ended as a
// tool ends it (its bridges told, its memory given back, its file
// removed).  Only names of the buffers' own form are looked at, and only
// regular files the tool may open.
void RemoveOrphans(int directory) {
  int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0) close(listing);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(entries)) {
    if (std::strncmp(entry->d_name, "kelbridge-trace-", 16) == 0) names.push_back(entry->d_name);
  }
  closedir(entries);
  CatchBusErrors();
  for (const std::string& name : names) {
    BufferFile file;
    file.fd = openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) continue;
    if (fstat(file.fd, &file.identity) == 0 && S_ISREG(file.identity.st_mode) &&
        file.identity.st_size >= static_cast<off_t>(trace_buffer::kHeaderSize) && flock(file.fd, LOCK_EX | LOCK_NB) == 0) {
      file.directory = directory;
      file.name = name;
      file.size = static_cast<std::uint64_t>(file.identity.st_size);
      file.memory = mmap(nullptr, file.size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
      if (file.memory != MAP_FAILED) {
        const auto* header = static_cast<const trace_buffer::Header*>(file.memory);
        bool ours = false;
        Guard([&] { ours = std::memcmp(header->magic, trace_buffer::kMagic, 16) == 0 && header->version == trace_buffer::kVersion; });
        if (ours) EndBuffer(file);
        munmap(file.memory, file.size);
      }
    }
    close(file.fd);
  }
}

class FileBuffer : public BufferMemory {
 public:
  FileBuffer(std::string name, const BufferFile& file) : name_(std::move(name)), file_(file) {
    CatchBusErrors();
    reaper_ = StartReaper(file_);
  }
  ~FileBuffer() override {
    EndBuffer(file_);
    munmap(file_.memory, file_.size);
    close(file_.fd);
    close(file_.directory);
    if (reaper_ >= 0) close(reaper_);
  }
  const std::string& Name() const override { return name_; }
  trace_buffer::Header* Header() override { return static_cast<trace_buffer::Header*>(file_.memory); }
  bool Guarded(const std::function<void()>& access) override { return Guard(access); }
  unsigned long Owner() const override { return static_cast<unsigned long>(file_.identity.st_uid); }
  // A page of tmpfs that a writer touches without memory behind it is a
  // bus error in the host: the memory is allocated here, before any
  // writer may touch it.
  bool Provide(std::uint64_t offset, std::uint64_t bytes, std::string* why) override {
    int error = posix_fallocate(file_.fd, static_cast<off_t>(offset), static_cast<off_t>(bytes));
    if (error != 0) *why = name_ + ": " + std::strerror(error);
    return error == 0;
  }
  bool ProvidedOnDemand() const override { return true; }

 private:
  std::string name_;  // as the host opens it
  BufferFile file_;
  int reaper_ = -1;
};

// Why a directory of the host's could not take the buffer, for a person.
std::string WhyNot(const std::string& directory, int error) {
  if (error == ELOOP) return directory + ": a symbolic link on the way, which is not followed";
  return directory + ": " + std::strerror(error) + " (with the host's rights)";
}

}  // namespace

void WaitForWake(std::uint32_t* word, std::uint32_t value, std::chrono::milliseconds longest) {
  timespec timeout{static_cast<time_t>(longest.count() / 1000), static_cast<long>(longest.count() % 1000) * 1000000};
  syscall(SYS_futex, word, FUTEX_WAIT, value, &timeout, nullptr, 0);
}

std::unique_ptr<BufferMemory> MakeBufferMemory(const BufferOwner& owner, std::uint64_t bytes, std::uint64_t provided) {
  // Made in the host's own root directory, which is the tool's unless the
  // host runs in a container or a chroot of its own, and with the host's
  // rights: it is the host's file, where the host itself could make it.
  auto root = std::make_unique<HostRoot>(owner.pid);
  std::vector<std::string> directories = {"/dev/shm"};
  const char* tmp = std::getenv("TMPDIR");
  // The tool's TMPDIR is the host's too only when the tool starts it.
  if (owner.pid == 0 && tmp != nullptr && tmp[0] == '/') directories.push_back(tmp);
  directories.push_back("/tmp");
  std::string why;
  for (const std::string& directory : directories) {
    BufferFile file;
    file.name = "kelbridge-trace-" + std::to_string(getpid()) + "-" + RandomName();
    std::string name = directory + "/" + file.name;
    if (name.size() >= trace_buffer::kNameSize) continue;
    file.directory = root->OpenDirectory(directory);
    if (file.directory >= 0) RemoveOrphans(file.directory);
    file.fd = file.directory >= 0 ? root->CreateIn(file.directory, file.name, 0600) : -1;
    // The lock that says the buffer is someone's (the reaper's copy of
    // the descriptor keeps it once the tool is gone).
    if (file.fd >= 0) flock(file.fd, LOCK_SH | LOCK_NB);
    if (file.fd < 0) {
      why += (why.empty() ? "" : "; ") + WhyNot(directory, errno);
      if (file.directory >= 0) close(file.directory);
      continue;
    }
    // The whole size at once, the memory only as far as asked: the rest
    // is given as the lines need it.
    int error = fstat(file.fd, &file.identity) != 0 ? errno : !S_ISREG(file.identity.st_mode) ? EINVAL : 0;
    if (error == 0 && ftruncate(file.fd, static_cast<off_t>(bytes)) != 0) error = errno;
    if (error == 0) error = posix_fallocate(file.fd, 0, static_cast<off_t>(provided));
    void* memory = error == 0 ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0) : MAP_FAILED;
    if (memory == MAP_FAILED && error == 0) error = errno;
    if (error == 0) {
      file.memory = memory;
      file.size = bytes;
      static_cast<trace_buffer::Header*>(memory)->collector = static_cast<std::uint64_t>(getpid());
      return std::make_unique<FileBuffer>(name, file);
    }
    close(file.fd);
    RemoveIn(file.directory, file.name, file.identity);
    close(file.directory);
    why += (why.empty() ? "" : "; ") + directory + ": " + std::strerror(error);
  }
  throw Failure{"cannot make the trace buffer of " + std::to_string(bytes >> 20) + " MiB in the host's file system (" +
                why + ")"};
}

}  // namespace kelbridge::trace_tool
