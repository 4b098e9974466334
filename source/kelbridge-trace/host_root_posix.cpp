#include "host_root_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "trace_tool.h"

namespace kelbridge::trace_tool {

namespace {

// The host's user and group for files, and its supplementary groups.
bool ReadRights(unsigned long pid, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool got_uid = false, got_gid = false, got_groups = false;
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "Groups:") {
      for (unsigned long group = 0; words >> group;) groups->push_back(static_cast<gid_t>(group));
      got_groups = true;
      continue;
    }
    unsigned long real = 0, effective = 0, saved = 0, file_system = 0;
    words >> real >> effective >> saved >> file_system;
    if (!words) continue;
    if (key == "Uid:") *uid = static_cast<uid_t>(file_system), got_uid = true;
    if (key == "Gid:") *gid = static_cast<gid_t>(file_system), got_gid = true;
  }
  return got_uid && got_gid && got_groups;
}

// `path` inside the root: relative, "." for the root itself.
std::string Inside(const std::string& path) {
  std::size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? "." : path.substr(first);
}

// Opens `relative` beneath `root` as if `root` were "/", through no
// symbolic link at all.  Kernels before 5.6 have no openat2: there the
// last component alone is guarded, and the host's rights do the rest.
int OpenBeneath(int root, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  // openat2 takes no flag with O_PATH beyond these.
  const int guards = (flags & O_PATH) != 0 ? O_NOFOLLOW | O_CLOEXEC : O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.flags = static_cast<std::uint64_t>(flags | guards);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = openat(root, relative.c_str(), static_cast<int>(how.flags), how.mode);
  return fd;
}

// Sends a descriptor (or the errno of its failure) and receives it.
void SendResult(int socket, int fd, int error) {
  msghdr message{};
  iovec part{&error, sizeof error};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  while (sendmsg(socket, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

int ReceiveResult(int socket) {
  int error = EIO;
  msghdr message{};
  iovec part{&error, sizeof error};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  int fd = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); got > 0 && header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  if (got != static_cast<ssize_t>(sizeof error)) error = EIO;
  if (fd < 0) errno = error == 0 ? EIO : error;
  return fd;
}

}  // namespace

bool FileSystemIds(unsigned long pid, uid_t* uid, gid_t* gid) {
  std::vector<gid_t> groups;
  return ReadRights(pid, uid, gid, &groups);
}

HostRoot::HostRoot(unsigned long pid) {
  if (pid == 0) {
    root_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    uid_ = geteuid();
  } else {
    std::string where = "/proc/" + std::to_string(pid) + "/root";
    root_ = open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_ >= 0 && !ReadRights(pid, &uid_, &gid_, &groups_)) {
      close(root_);
      root_ = -1;
      errno = ESRCH;
    }
    // Root takes the host's rights; any other user's rights are no more
    // than the host's, whose memory it may already write.
    switch_rights_ = geteuid() == 0;
  }
  if (root_ < 0) {
    throw Failure{"cannot look into the file system of process " + std::to_string(pid) + ": " + std::strerror(errno)};
  }
}

HostRoot::~HostRoot() { close(root_); }

template <typename Operation>
int HostRoot::WithHostRights(const Operation& operation) const {
  if (!switch_rights_) return operation();
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(sockets[0]);
    close(sockets[1]);
    errno = error;
    return -1;
  }
  if (child == 0) {
    close(sockets[0]);
    // The file-system ids alone: the process stays root's otherwise, so
    // that the host's user can neither signal nor trace it, and the kernel
    // takes from it every right over files that root has beyond them.
    setfsgid(gid_);
    setfsuid(uid_);
    bool dropped = setgroups(groups_.size(), groups_.data()) == 0 && static_cast<uid_t>(setfsuid(uid_)) == uid_ &&
                   static_cast<gid_t>(setfsgid(gid_)) == gid_;
    int fd = dropped ? operation() : -1;
    SendResult(sockets[1], fd, fd >= 0 ? 0 : errno);
    _exit(0);
  }
  close(sockets[1]);
  // It answers at once; one held up past this is ended.
  pollfd ready{sockets[0], POLLIN, 0};
  int fd = -1, error = ETIMEDOUT;
  if (poll(&ready, 1, 2000) == 1) {
    fd = ReceiveResult(sockets[0]);
    error = errno;
  } else {
    kill(child, SIGKILL);
  }
  close(sockets[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = error;
  return fd;
}

int HostRoot::Open(const std::string& path, int flags, mode_t mode) const {
  const std::string relative = Inside(path);
  return WithHostRights([&] { return OpenBeneath(root_, relative, flags, mode); });
}

int HostRoot::OpenDirectory(const std::string& path) const { return Open(path, O_PATH | O_DIRECTORY); }

int HostRoot::CreateIn(int directory, const std::string& name, mode_t mode) const {
  return WithHostRights([&] {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) fd = openat(directory, name.c_str(), static_cast<int>(how.flags), mode);
    return fd;
  });
}

void RemoveIn(int directory, const std::string& name, const struct stat& identity) {
  struct stat now {};
  if (fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == identity.st_dev &&
      now.st_ino == identity.st_ino) {
    unlinkat(directory, name.c_str(), 0);
  }
}

}  // namespace kelbridge::trace_tool
