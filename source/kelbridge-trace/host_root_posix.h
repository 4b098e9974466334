// The host's file system as the host itself reaches it: its own root
// directory (a container's or a chroot's), with its own user, group and
// groups, following no symbolic link.  The tool often runs as root while
// the host is any user's, and everything in the host's file system may
// have been laid out by the host to mislead it: a path resolved with
// root's rights through /proc/PID/root would let a host's symbolic link
// or bind mount lead root to a file of root's.  Every file the tool makes,
// opens or removes on the host's behalf goes through here, and is then
// taken only if it is what the tool wants (a regular file, by device and
// inode), never by its name alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kelbridge::trace_tool {

class HostRoot {
 public:
  // The root and rights of process `pid` as they are now, or the tool's
  // own for 0.  Throws Failure when the process cannot be looked into.
  explicit HostRoot(unsigned long pid);
  ~HostRoot();
  HostRoot(const HostRoot&) = delete;
  HostRoot& operator=(const HostRoot&) = delete;

  // Opens `path` (absolute, as the host sees it) inside the host's root
  // with the host's rights: no symbolic link is followed on the way or at
  // the end, nothing blocks (a FIFO opens at once), and nothing of the
  // tool's is inherited.  A descriptor, or -1 with errno (ELOOP for a
  // symbolic link on the way).
  int Open(const std::string& path, int flags, mode_t mode = 0) const;
  // A directory, opened as Open does, to make files in and remove them
  // from by its descriptor: it stays the same directory, on the same file
  // system, whatever becomes of the host's paths (or of its mounts, when
  // the host's namespace ends).
  int OpenDirectory(const std::string& path) const;
  // Makes the file `name` in `directory` with the host's rights, as Open.
  int CreateIn(int directory, const std::string& name, mode_t mode) const;

 private:
  // Runs `operation` (which returns a descriptor or -1 with errno) with
  // the host's rights, in a process of its own when they are not the
  // tool's; its descriptor comes back over a socket.
  template <typename Operation>
  int WithHostRights(const Operation& operation) const;

  int root_ = -1;  // the host's root directory
  bool switch_rights_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
};

// Removes `name` from `directory` only if it still is the file
// `identity` describes: a name in a directory the host may write is
// never taken for the file.
void RemoveIn(int directory, const std::string& name, const struct stat& identity);

// The host's file-system user and group as /proc/PID/status gives them;
// false when they cannot be read.
bool FileSystemIds(unsigned long pid, uid_t* uid, gid_t* gid);

}  // namespace kelbridge::trace_tool
