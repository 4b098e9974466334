#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "kelbridge/binding/binding.h"
#include "kelbridge/platform/platform.h"
#include "kelbridge/platform/platform_posix.h"
#include "kelbridge/release_note.h"
#include "kelbridge/version.h"
#include "file_format.h"
#include "probe_platform.h"

namespace kelbridge::probe {

const char kBridgeFile[] = "libkelbridge.so." KELBRIDGE_VERSION_MAJOR_TEXT;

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

// A library's dependencies follow its own run paths and the loader's
// places, whoever loads it.
void* LoadFile(const std::string& path, const std::string&) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

namespace {

// The release note (release_note.h) of one loaded object, found among the
// objects of the process by the load bias and name of its link map.
struct NoteSearch {
  const link_map* map;
  std::string version;
};

// The release note among the notes of [notes, notes + size), whose every
// size is checked against the segment.
bool ReadReleaseNote(const unsigned char* notes, std::size_t size, std::string& version) {
  for (std::size_t at = 0; size - at >= sizeof(ElfW(Nhdr));) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes + at, sizeof header);
    std::size_t name = at + sizeof header, name_size = (std::size_t{header.n_namesz} + 3) & ~std::size_t{3};
    std::size_t descriptor_size = (std::size_t{header.n_descsz} + 3) & ~std::size_t{3};
    if (name_size > size - name || descriptor_size > size - name - name_size) return false;
    std::size_t descriptor = name + name_size;
    if (header.n_type == KELBRIDGE_RELEASE_NOTE_TYPE && header.n_namesz == sizeof KELBRIDGE_RELEASE_NOTE_NAME &&
        std::memcmp(notes + name, KELBRIDGE_RELEASE_NOTE_NAME, header.n_namesz) == 0) {
      const char* text = reinterpret_cast<const char*>(notes + descriptor);
      version.assign(text, strnlen(text, header.n_descsz));
      return true;
    }
    at = descriptor + descriptor_size;
  }
  return false;
}

int FindReleaseNote(dl_phdr_info* object, std::size_t, void* data) {
  auto* search = static_cast<NoteSearch*>(data);
  if (object->dlpi_addr != search->map->l_addr || object->dlpi_name == nullptr ||
      std::strcmp(object->dlpi_name, search->map->l_name) != 0) {
    return 0;
  }
  for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* notes = reinterpret_cast<const unsigned char*>(object->dlpi_addr + segment.p_vaddr);
    if (ReadReleaseNote(notes, segment.p_memsz, search->version)) break;
  }
  return 1;
}

}  // namespace

// Read from the image as the loader mapped it, not from its file name or
// soname: a copy renamed, or an older release under the same soname, is
// known for what it is.
std::string BridgeVersion(const std::string&, void* loaded) {
  link_map* map = nullptr;
  if (loaded == nullptr || dlinfo(loaded, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "";
  NoteSearch search{map, ""};
  dl_iterate_phdr(FindReleaseNote, &search);
  return search.version;
}

std::string ProbeDirectory() {
  char path[PATH_MAX + 1] = {};
  ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  return DirectoryOf(std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0));
}

// The same file: a link or a path through ".." names it too.
bool IsCurrentDirectory(const std::string& directory) {
  struct stat place {}, current {};
  return stat(directory.c_str(), &place) == 0 && stat(".", &current) == 0 && place.st_dev == current.st_dev &&
         place.st_ino == current.st_ino;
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

std::string CannotRead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "";
}

std::string CannotRun(const std::string& path) {
  if (access(path.c_str(), X_OK) == 0) return "";
  return std::string("no execute permission for this user (") + std::strerror(errno) + ")";
}

namespace {

void SplitInto(const std::string& list, const char* separators, std::vector<std::string>& into) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(separators, start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    bool seen = false;
    for (const std::string& place : into) seen = seen || place == entry;
    if (end > start && !seen) into.push_back(entry);
    start = end + 1;
  }
}

// What a program writes to its standard output, run with nothing else of
// the probe's: standard error to /dev/null, and LD_TRACE_LOADED_OBJECTS
// set when `trace` asks the loader to list what it would load.
std::string OutputOf(const std::vector<std::string>& command, bool trace) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    if (trace) setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return text;
}

// What the dynamic loader lists for a file, resolved as it would load it,
// without running anything of the file: "\tNAME => PATH (0x...)" or
// "\tNAME => not found" per dependency.  In its tracing mode, as ldd runs
// it, the loader goes on past a dependency it cannot find or use.
std::string LoaderList(const std::string& file) { return OutputOf({"/lib64/ld-linux-x86-64.so.2", file}, true); }

// Each dependency the loader lists, by name: its path, or "not found".
std::vector<std::pair<std::string, std::string>> Resolved(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> resolved;
  std::string text = LoaderList(file);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::size_t arrow = line.find(" => ");
    if (line.empty() || line[0] != '\t' || arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    std::size_t address = target.rfind(" (0x");
    if (address != std::string::npos) target.erase(address);
    resolved.emplace_back(line.substr(1, arrow - 1), target);
  }
  return resolved;
}

constexpr std::uint64_t kNeeded = 1, kRpath = 15, kRunpath = 29;

// The strings of a file's dynamic section (DT_NEEDED, DT_RPATH,
// DT_RUNPATH), each with its tag, read with every offset checked against
// the file.
std::vector<std::pair<std::uint64_t, std::string>> DynamicStrings(const std::string& file) {
  std::vector<std::pair<std::uint64_t, std::string>> strings_found;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 28)) {
    if (fd >= 0) close(fd);
    return strings_found;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  bool whole = read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  auto u = [&](std::uint64_t at, unsigned width) -> std::uint64_t {
    std::uint64_t value = 0;
    if (at > bytes.size() || width > bytes.size() - at) return 0;
    for (unsigned i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  if (!whole || bytes.compare(0, 4, "\x7f" "ELF") != 0 || u(4, 1) != 2 || u(54, 2) != 56) return strings_found;
  std::uint64_t phoff = u(32, 8), phnum = std::min<std::uint64_t>(u(56, 2), 256);
  std::uint64_t dynamic = 0, dynamic_size = 0;
  std::vector<std::array<std::uint64_t, 3>> loads;  // vaddr, offset, size in the file
  for (std::uint64_t i = 0; i < phnum; ++i) {
    std::uint64_t h = phoff + 56 * i, type = u(h, 4);
    if (type == 2 /* PT_DYNAMIC */) dynamic = u(h + 8, 8), dynamic_size = u(h + 32, 8);
    if (type == 1 /* PT_LOAD */) loads.push_back({u(h + 16, 8), u(h + 8, 8), u(h + 32, 8)});
  }
  std::uint64_t strtab = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  for (std::uint64_t at = dynamic; at + 16 <= dynamic + dynamic_size && at + 16 <= bytes.size(); at += 16) {
    std::uint64_t tag = u(at, 8), value = u(at + 8, 8);
    if (tag == 0) break;
    if (tag == kNeeded || tag == kRpath || tag == kRunpath) entries.emplace_back(tag, value);
    if (tag == 5 /* DT_STRTAB */) strtab = value;
  }
  std::uint64_t strings = UINT64_MAX;
  for (const auto& [vaddr, offset, size] : loads) {
    if (strtab >= vaddr && strtab - vaddr < size) strings = offset + (strtab - vaddr);
  }
  for (const auto& [tag, name] : entries) {
    if (strings >= bytes.size() || name >= bytes.size() - strings) continue;
    std::size_t start = static_cast<std::size_t>(strings + name);
    std::size_t end = bytes.find('\0', start);
    if (end != std::string::npos) strings_found.emplace_back(tag, bytes.substr(start, end - start));
  }
  return strings_found;
}

// The names a library file needs (its DT_NEEDED entries).
std::vector<std::string> NeededBy(const std::string& file) {
  std::vector<std::string> names;
  for (const auto& [tag, text] : DynamicStrings(file)) {
    if (tag == kNeeded) names.push_back(text);
  }
  return names;
}

// A file's run paths as the loader reads them: $ORIGIN (or ${ORIGIN}) is
// the file's directory.  A DT_RUNPATH makes the loader pass over the
// file's DT_RPATH.
struct RunPaths {
  bool has_runpath = false;
  std::vector<std::string> rpath, runpath;
};

RunPaths RunPathsOf(const std::string& file, const std::string& origin) {
  RunPaths paths;
  for (auto [tag, text] : DynamicStrings(file)) {
    if (tag == kNeeded) continue;
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
      for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, std::strlen(token), origin);
    }
    SplitInto(text, ":", tag == kRunpath ? paths.runpath : paths.rpath);
    paths.has_runpath = paths.has_runpath || tag == kRunpath;
  }
  return paths;
}

std::string AbsoluteDirectory(const std::string& file, bool resolve_links) {
  std::error_code error;
  std::filesystem::path path = resolve_links ? std::filesystem::canonical(file, error) : std::filesystem::absolute(file, error);
  if (error) path = file;
  return DirectoryOf(path.lexically_normal().string());
}

// The loader's search for an object's dependencies as dlinfo reports it,
// each directory once.
std::vector<std::string> SearchOf(void* object) {
  std::vector<std::string> places;
  Dl_serinfo size{};
  if (object != nullptr && dlinfo(object, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::unique_ptr<char[]> buffer(new char[size.dls_size]);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.get());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(object, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) SplitInto(info->dls_serpath[i].dls_name, "", places);
    }
  }
  return places;
}

std::vector<std::string> LibraryPathEntries() {
  std::vector<std::string> entries;
  const char* value = platform::InSecureExecution() ? nullptr : std::getenv("LD_LIBRARY_PATH");
  if (value != nullptr) SplitInto(value, ":;", entries);
  return entries;
}

// The loader's default directories: the search of the C library, which
// names no run path of its own, less LD_LIBRARY_PATH.
std::vector<std::string> DefaultDirectories() {
  std::vector<std::string> library_path = LibraryPathEntries(), defaults;
  for (const std::string& place : SearchOf(dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD))) {
    if (std::find(library_path.begin(), library_path.end(), place) == library_path.end()) defaults.push_back(place);
  }
  return defaults;
}

// A run path's "$ORIGIN/../lib" becomes a path through "..": the list
// names the directory it reaches, as the kernel resolves it (through the
// links of the part that exists).  Other places keep their spelling.
std::string DirectoryNamed(const std::string& place) {
  if (place.empty() || place[0] != '/') return place;
  bool dotted = false;
  for (const std::filesystem::path& part : std::filesystem::path(place)) dotted = dotted || part == "." || part == "..";
  if (!dotted) return place;
  std::error_code error;
  std::string plain = std::filesystem::weakly_canonical(place, error).string();
  return error || plain.empty() ? place : plain;
}

void Append(std::vector<std::string>& places, const std::vector<std::string>& more) {
  for (const std::string& place : more) {
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  }
}

}  // namespace

const char kLoaderCache[] = "the loader's cache";

// Without a host, the probe's own search for a dlopen (LD_LIBRARY_PATH,
// its run path, the cache, the system's directories), then PATH.  For a host, the
// search of the bridge's dlopen inside that host: the run paths of the
// bridge (and, while the bridge names no DT_RUNPATH, the host's
// DT_RPATH), LD_LIBRARY_PATH, the bridge's DT_RUNPATH, the cache and the
// default directories; for the host's own imports the same with the
// host's run paths.  Then, for a target library, PATH as the bridge
// walks it.
std::vector<std::string> SearchPlaces(const Searcher& searcher, bool target) {
  std::vector<std::string> places;
  if (searcher.host.empty()) {
    // The loader reads its cache after the run paths and before the
    // default directories, which dlinfo lists without the cache.
    std::vector<std::string> defaults = DefaultDirectories();
    for (const std::string& place : SearchOf(dlopen(nullptr, RTLD_NOW))) {
      bool is_default = std::find(defaults.begin(), defaults.end(), place) != defaults.end();
      if (is_default) Append(places, {kLoaderCache});
      places.push_back(place);
    }
    Append(places, {kLoaderCache});
  } else {
    RunPaths host = RunPathsOf(searcher.host, AbsoluteDirectory(searcher.host, true));
    RunPaths bridge;
    if (target && !searcher.bridge.empty()) bridge = RunPathsOf(searcher.bridge, AbsoluteDirectory(searcher.bridge, false));
    const RunPaths& loader = target ? bridge : host;
    if (!loader.has_runpath) {
      if (target) Append(places, bridge.rpath);
      if (!host.has_runpath) Append(places, host.rpath);
    }
    Append(places, LibraryPathEntries());
    Append(places, loader.runpath);
    Append(places, {kLoaderCache});
    Append(places, DefaultDirectories());
  }
  if (target && !platform::InSecureExecution()) {
    if (const char* path = std::getenv("PATH")) SplitInto(path, ":", places);
  }
  std::vector<std::string> named;
  for (const std::string& place : places) Append(named, {DirectoryNamed(place)});
  return named;
}

// The cache as ldconfig prints it: "\tNAME (libc6,x86-64, ...) => PATH".
std::string CacheHolds(const std::string& file) {
  std::string text = OutputOf({"/sbin/ldconfig", "-p"}, false);
  std::string start = "\t" + file + " (";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::size_t arrow = line.find(") => ");
    if (line.rfind(start, 0) != 0 || arrow == std::string::npos) continue;
    if (line.substr(start.size(), arrow - start.size()).find("x86-64") == std::string::npos) continue;
    return line.substr(arrow + 5);
  }
  return "";
}

namespace {

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace


// The host's own loader resolves its imports without running it.
std::string HostResolves(const std::string& host, const std::string& file) {
  for (const auto& [name, target] : Resolved(host)) {
    if (name == file) return target;
  }
  return "";
}

std::string BrokenDependency(const std::string& path, const std::vector<std::string>& places) {
  std::vector<std::pair<std::string, std::string>> resolved = Resolved(path);
  for (const auto& [name, target] : resolved) {
    if (target != "not found") continue;
    // The library that needs it: the file itself, or one of the
    // dependencies the loader did find.
    std::string needer = path;
    bool direct = false;
    for (const std::string& needed : NeededBy(path)) direct = direct || needed == name;
    for (const auto& [other, other_target] : resolved) {
      if (direct || other_target == "not found") continue;
      std::vector<std::string> needs = NeededBy(other_target);
      if (std::find(needs.begin(), needs.end(), name) != needs.end()) {
        needer = other_target;
        break;
      }
    }
    // A file of that name where the loader looks, which it passed over.
    std::vector<std::string> near{path.substr(0, path.rfind('/')), needer.substr(0, needer.rfind('/'))};
    near.insert(near.end(), places.begin(), places.end());
    for (const std::string& directory : near) {
      if (directory == kLoaderCache) continue;
      std::string candidate = directory + "/" + name;
      std::string kind = access(candidate.c_str(), F_OK) == 0 ? WrongKind(candidate) : "";
      if (!kind.empty()) {
        return name + " (needed by " + BaseName(needer) + "), which the loader passes over: " + candidate + " is " + kind;
      }
    }
    return name + " (needed by " + BaseName(needer) + "), which the loader's search does not find";
  }
  return "";
}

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
