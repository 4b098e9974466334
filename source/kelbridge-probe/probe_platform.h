// What the probe asks of the platform beyond the bridge's own seam: where
// the platform looks for a library, what a file on disk is, loading one
// file and the loader's own words when that fails, and a child process
// with a time limit, in which every library is loaded.
#pragma once

#include <string>
#include <vector>

namespace kelbridge::probe {

// The full path of the file behind a loaded library's handle.
std::string LoadedFrom(void* handle);
// The platform's own words for the last failed load, with every insert
// filled or dropped, and without the path of `file`, which the report
// gives beside them.
std::string LastLoadError(const std::string& file);
// Whether a directory names its place from the root (a drive or a share
// on Windows), not from the current directory.
bool IsAbsolute(const std::string& directory);
// The registry's root as the platform names it, for the report.
std::string RegistryPlace();
// What the platform leaves out of the search when the probe runs with
// privileges (secure-execution mode on Linux), or "" when it runs as any
// host does.
std::string PrivilegedSearchNote();

// Loads exactly this file, its own dependencies searched from its
// directory first, then as the loader of a host in `host_directory`
// would search them (on Windows, that directory as the application's);
// null when it cannot be loaded.
void* LoadFile(const std::string& path, const std::string& host_directory = "");
void* FindSymbol(void* library, const char* name);
// The bridge's file name, and the version its image carries ("38.0.0.380":
// the version resource of the file at `path` on Windows, the release note
// of the `loaded` image on Linux); "" when it carries none.
extern const char kBridgeFile[];
std::string BridgeVersion(const std::string& path, void* loaded);

// The process whose search the probe follows: the host at `host`, or a
// host beside the probe when `host` is "", in `directory`, and the
// bridge file that host loads ("" when none is found).
struct Searcher {
  std::string host;
  std::string directory;
  std::string bridge;
};
// The places the platform searches (each one once) for a library by bare
// file name, in order: for `target`, as the bridge's own load does from
// inside the host (then the directories of PATH as it is now); else as
// the host's loader resolves its imports.  An entry may be kLoaderCache.
std::vector<std::string> SearchPlaces(const Searcher& searcher, bool target);
// The place that stands for the loader's cache of library names (Linux).
extern const char kLoaderCache[];
// The file the loader's cache gives for a library name; "" when none.
std::string CacheHolds(const std::string& file);
// The directory that holds the probe itself.
std::string ProbeDirectory();
// Whether a directory is the probe's current directory, by whatever name
// (".", a relative path, another spelling of it).
bool IsCurrentDirectory(const std::string& directory);
std::string DirectoryOf(const std::string& path);
std::string JoinPath(const std::string& directory, const std::string& file);
// "" for a regular file, "missing" when nothing is there, else what the
// entry is instead ("a FIFO", "a directory").
std::string FileKind(const std::string& path);
// The system's words for why the probe cannot open the file for reading,
// or "" when it can.
std::string CannotRead(const std::string& path);
// Why the probe's user may not start the file as a program (no execute
// permission), or "" when the system would let them.
std::string CannotRun(const std::string& path);
// What a host at `host` loads for `file` when its own loader resolves its
// imports; "" when the platform gives no answer of its own (then the
// search places decide).
std::string HostResolves(const std::string& host, const std::string& file);
// The first dependency of a library file that the loader's search does not
// find, or finds as no library of this platform, named with the library
// that needs it, walking dependencies of dependencies once each; "" when
// every one is found and of the right kind.
std::string BrokenDependency(const std::string& path, const std::vector<std::string>& places);

// A child process of the probe, run to its end or to the time limit.
struct Child {
  enum class End { exited, crashed, timed_out, not_started } end = End::not_started;
  int code = 0;        // exit status, or the signal or exception code
  std::string cause;   // for crashed: "SIGSEGV", "access violation (0xc0000005)"
  std::string out, err;
};
Child RunProbeChild(const std::vector<std::string>& arguments, int timeout_seconds);
// Called first in a child: a crash ends it at once with its own code,
// never starting a system debugger or a crash dialog.
void PrepareChild();
// Lets the environment's PATH be what a child sees.
void SetEnvironmentPath(const std::string& value);

}  // namespace kelbridge::probe
