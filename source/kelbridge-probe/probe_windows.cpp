#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>

#include "kelbridge/binding/binding.h"
#include "kelbridge-system-message/system_message.h"
#include "file_format.h"
#include "probe_platform.h"

namespace kelbridge::probe {

const char kBridgeFile[] = "kelbridge.dll";

namespace {

// The code of a failed LoadFile, kept because later system calls may overwrite the thread's own
// last error. Zero means that none is stored.
DWORD last_load_error = 0;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7f have where char is signed.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// PATH as the process has it now (the C runtime's copy may lag behind).
std::string EnvironmentPath() {
  // The first call counts the terminating zero, the second does not: for a PATH of "C:\a" size is
  // 5 and copied is 4. If PATH has grown between the calls, copied is at least size and the result
  // is empty, as it is for an unset PATH.
  DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
  std::string value(size, '\0');
  DWORD copied = size > 0 ? GetEnvironmentVariableA("PATH", value.data(), size) : 0;
  value.resize(copied < size ? copied : 0);
  return value;
}

// The system's text for an error code, with the file in its first insert,
// and the code.
std::string Described(DWORD code, const std::string& file) {
  std::string message = tools::SystemMessage(code, file);
  return message.empty() ? "error " + std::to_string(code) : message + " (error " + std::to_string(code) + ")";
}

}  // namespace

std::string LoadedFrom(void* handle) {
  char path[MAX_PATH * 2] = {};
  // A path that does not fit returns the full buffer size and a failure returns 0, so both give an
  // empty string, not a cut path.
  DWORD length = GetModuleFileNameA(static_cast<HMODULE>(handle), path, sizeof path);
  return std::string(path, length < sizeof path ? length : 0);
}

// The loader's reason, named by the system's text for the code with the
// file's name in its first insert: the report gives its full path already.
std::string LastLoadError(const std::string& file) {
  DWORD code = last_load_error != 0 ? last_load_error : GetLastError();
  last_load_error = 0;
  return Described(code, file.substr(file.find_last_of("\\/") + 1));
}

// "C:\x", "C:/x" and "\\server\share" count as absolute. "C:x" does not, since it depends on the
// drive's current directory, nor does "\x", which depends on the current drive.
bool IsAbsolute(const std::string& directory) {
  bool drive = directory.size() >= 3 && directory[1] == ':' && (directory[2] == '\\' || directory[2] == '/');
  bool share = directory.rfind("\\\\", 0) == 0;
  return drive || share;
}

std::string RegistryPlace() { return std::string("HKEY_LOCAL_MACHINE\\") + kInstallKey + "\\" + kInstallValueName; }

std::string PrivilegedSearchNote() { return ""; }

// The host's loader searches a library's imports from the host's own
// directory, then the system's, the current directory and PATH.  The
// probe's child, started from the probe's image, has the probe's
// directory as its application directory; it leaves that out and
// searches the host's instead, just after the library's own directory.
// The DLL directory takes the current directory out of the search, so
// PATH gains it in its place.
void* LoadFile(const std::string& path, const std::string& host_directory) {
  // An empty host_directory leaves the search as it is. Otherwise both changes hold for the whole
  // process and outlast this call.
  if (!host_directory.empty()) {
    SetDllDirectoryA(host_directory.c_str());
    char directory[MAX_PATH * 2] = {};
    DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
    if (length > 0 && length < sizeof directory) {
      // With D:\work as the current directory, a PATH of C:\bin becomes D:\work;C:\bin. Another
      // call with a host directory would prepend it again.
      SetEnvironmentVariableA("PATH", (std::string(directory) + ";" + EnvironmentPath()).c_str());
    }
  }
  // This flag starts the search for the library's imports in the directory of `path` instead of
  // the application's. Windows defines that only for an absolute path.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Must directly follow the load, before another call can change the last error.
  if (module == nullptr) last_load_error = GetLastError();
  return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// Reads the version resource from the file itself, so the library need not be loaded and the
// handle is not used. A file without a version resource gives an empty string.
std::string BridgeVersion(const std::string& path, void*) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return "";
  std::string data(size, '\0');
  // VerQueryValueA points this into `data`, so it is valid only while that buffer lives unchanged.
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data()) ||
      !VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length) || info == nullptr) {
    return "";
  }
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

std::string ProbeDirectory() {
  char path[MAX_PATH * 2] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  // If the path cannot be had in full, DirectoryOf gets an empty string and the result is ".".
  return DirectoryOf(std::string(path, length < sizeof path ? length : 0));
}

// Both full paths, without a trailing separator, in any letter case.
bool IsCurrentDirectory(const std::string& directory) {
  char current[MAX_PATH * 2] = {}, place[MAX_PATH * 2] = {};
  DWORD n = GetCurrentDirectoryA(sizeof current, current);
  DWORD m = GetFullPathNameA(directory.c_str(), sizeof place, place, nullptr);
  if (n == 0 || n >= sizeof current || m == 0 || m >= sizeof place) return false;
  std::string a(current, n), b(place, m);
  for (std::string* text : {&a, &b}) {
    while (text->size() > 3 && (text->back() == '\\' || text->back() == '/')) text->pop_back();
  }
  return _stricmp(a.c_str(), b.c_str()) == 0;
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& file) {
  return directory.empty() || directory.back() == '\\' || directory.back() == '/' ? directory + file
                                                                                  : directory + "\\" + file;
}

// An empty result means a usable file, which is what Find tests for. "missing" also covers a path
// whose attributes cannot be read for another reason.
std::string FileKind(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "missing";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
  if (attributes & FILE_ATTRIBUTE_DEVICE) return "a device";
  return "";
}

namespace {

// Whether the file opens for `access`, and the system's words when not.
std::string CannotOpen(const std::string& path, DWORD access) {
  HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Described(GetLastError(), path);
  CloseHandle(file);
  return "";
}

}  // namespace

std::string CannotRead(const std::string& path) { return CannotOpen(path, GENERIC_READ); }

// A program starts only where its file grants its user the right to
// execute it.
std::string CannotRun(const std::string& path) {
  std::string error = CannotOpen(path, FILE_EXECUTE | SYNCHRONIZE);
  return error.empty() ? "" : "no execute permission for this user: " + error;
}

// The standard search of LoadLibraryA for a bare name: the host's
// directory, the system directories, the current directory, then PATH.
// The same search for a target library the bridge loads and for the
// host's own imports, with the host's directory as the application's.
std::vector<std::string> SearchPlaces(const Searcher& searcher, bool) {
  // The order is the search order, and Find takes the first hit, so a new place must go in where
  // the loader would look.
  std::vector<std::string> places{searcher.directory};
  char directory[MAX_PATH * 2] = {};
  // Here and below, a result of the buffer's size or more means the path did not fit, and the
  // place is left out.
  if (UINT n = GetSystemDirectoryA(directory, sizeof directory); n > 0 && n < sizeof directory) places.push_back(directory);
  if (UINT n = GetWindowsDirectoryA(directory, sizeof directory); n > 0 && n < sizeof directory) places.push_back(directory);
  if (DWORD n = GetCurrentDirectoryA(sizeof directory, directory); n > 0 && n < sizeof directory) places.push_back(directory);
  std::string path = EnvironmentPath();
  std::size_t start = 0;
  // Splits PATH at semicolons and skips empty entries: "a;;b" gives a and b. With an empty PATH
  // the loop runs once and adds nothing.
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    bool seen = false;
    // The comparison ignores case but not spelling: "C:\Bin" and "c:\bin" are one place, "C:\Bin\"
    // is another.
    for (const std::string& place : places) seen = seen || _stricmp(place.c_str(), entry.c_str()) == 0;
    if (end > start && !seen) places.push_back(entry);
    start = end + 1;
  }
  return places;
}

std::string HostResolves(const std::string&, const std::string&) { return ""; }

// Windows keeps no cache of library names: it is never in the search.
const char kLoaderCache[] = "the loader's cache";
std::string CacheHolds(const std::string&) { return ""; }

namespace {

// The DLL names in a PE file's import directory, read from the file.
std::vector<std::string> ImportsOf(const std::string& path) {
  // A file that cannot be opened reads as empty, so it gives no names, just like one that is not a
  // PE file.
  std::ifstream file(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reads outside the image give 0, so a cut-off header fails the checks below instead of being
  // read past its end.
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return at + 2 <= image.size() ? static_cast<unsigned char>(image[at]) | static_cast<unsigned char>(image[at + 1]) << 8 : 0;
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t { return at + 4 <= image.size() ? u16(at) | u16(at + 2) << 16 : 0; };
  std::vector<std::string> names;
  if (image.size() < 0x40 || u16(0) != 0x5a4d) return names;
  std::size_t pe = u32(0x3c);
  if (u32(pe) != 0x4550) return names;
  // The signature takes 4 bytes and the COFF header 20, hence 24. The section table follows the
  // optional header, whose size stands at pe + 20.
  std::size_t optional = pe + 24, sections = optional + u16(pe + 20);
  unsigned count = u16(pe + 6);
  bool plus = u16(optional) == 0x20b;
  // The data directories begin at 112 in PE32+ (magic 0x20b) and at 96 in PE32. The import
  // directory is the second entry of 8 bytes.
  std::size_t directories = optional + (plus ? 112 : 96);
  std::uint32_t import_rva = u32(directories + 8);
  // Turns a load address into a file offset: with a section at va 0x1000 and raw 0x400, rva 0x1010
  // gives 0x410. An address in no section gives image.size(), which the bounds checks of the
  // caller reject.
  auto offset_of = [&](std::uint32_t rva) -> std::size_t {
    for (unsigned i = 0; i < count && i < 96; ++i) {
      std::size_t s = sections + 40 * i;
      std::uint32_t va = u32(s + 12), raw_size = u32(s + 16), raw = u32(s + 20), virtual_size = u32(s + 8);
      if (rva >= va && rva < va + std::max(raw_size, virtual_size)) return raw + (rva - va);
    }
    return image.size();
  };
  if (import_rva == 0) return names;
  // Import descriptors are 20 bytes each and end with one whose name address is zero. The limit of
  // 256 names bounds the walk where that end is lacking.
  for (std::size_t entry = offset_of(import_rva); entry + 20 <= image.size() && names.size() < 256; entry += 20) {
    std::uint32_t name_rva = u32(entry + 12);
    if (name_rva == 0) break;
    std::size_t at = offset_of(name_rva), end = image.find('\0', at);
    if (at >= image.size() || end == std::string::npos) break;
    names.push_back(image.substr(at, end - at));
  }
  return names;
}

std::string Find(const std::string& name, const std::vector<std::string>& places) {
  for (const std::string& place : places) {
    std::string candidate = JoinPath(place, name);
    if (FileKind(candidate).empty()) return candidate;
  }
  return "";
}

}  // namespace

// Returns an empty string when the walk finds nothing broken, otherwise a phrase naming the import
// and its importer. The walk is depth first, as `queue` is taken from its back.
std::string BrokenDependency(const std::string& path, const std::vector<std::string>& places) {
  char system[MAX_PATH * 2] = {};
  GetSystemDirectoryA(system, sizeof system);
  std::set<std::string> seen;
  std::vector<std::string> queue{path};
  // Each name is looked up once, so libraries that import each other do not loop. The walk also
  // stops, without a finding, once 512 names are seen.
  while (!queue.empty() && seen.size() < 512) {
    std::string file = queue.back();
    queue.pop_back();
    // A library's dependencies are searched from its own directory first.
    std::vector<std::string> from{DirectoryOf(file)};
    from.insert(from.end(), places.begin(), places.end());
    for (const std::string& name : ImportsOf(file)) {
      std::string key = Lower(name);
      // The api-ms- and ext-ms- names are API sets, which the loader maps to real libraries
      // itself; a search for files of these names would report them as absent.
      if (!seen.insert(key).second || key.rfind("api-ms-", 0) == 0 || key.rfind("ext-ms-", 0) == 0) continue;
      std::string found = Find(name, from);
      std::string base = file.substr(file.find_last_of("\\/") + 1);
      if (found.empty()) return name + " (imported by " + base + "), which is nowhere in the search";
      std::string kind = WrongKind(found);
      if (!kind.empty()) return name + " (imported by " + base + "), which the loader cannot use: " + found + " is " + kind;
      // The system's own libraries are taken as whole.
      if (Lower(DirectoryOf(found)) != Lower(system)) queue.push_back(found);
    }
  }
  return "";
}

namespace {

std::string ExceptionName(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return std::string("access violation (") + hex + ")";
    case EXCEPTION_STACK_OVERFLOW: return std::string("stack overflow (") + hex + ")";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return std::string("illegal instruction (") + hex + ")";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return std::string("division by zero (") + hex + ")";
    case EXCEPTION_BREAKPOINT: return std::string("breakpoint (") + hex + ")";
    default: return std::string("exception ") + hex;
  }
}

// The child writes through an inherited handle that shares this file position, which therefore
// stands at the end of its output; without the rewind nothing would be read.
std::string ReadAll(HANDLE file) {
  std::string text;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  return text;
}

// GetTempFileNameA creates the file to reserve its name, and CreateFileA reopens it as inheritable
// for the child. It is deleted when the last handle to it closes.
HANDLE TemporaryFile() {
  char directory[MAX_PATH] = {}, name[MAX_PATH] = {};
  GetTempPathA(sizeof directory, directory);
  GetTempFileNameA(directory, "kbp", 0, name);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string Quoted(const std::string& argument) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

}  // namespace

// If the child cannot be started, the result keeps the defaults of Child.
Child RunProbeChild(const std::vector<std::string>& arguments, int timeout_seconds) {
  Child child;
  char self[MAX_PATH * 2] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string command = Quoted(self);
  for (const std::string& argument : arguments) command += " " + Quoted(argument);
  HANDLE out = TemporaryFile(), err = TemporaryFile();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // NUL as input gives the child an immediate end of file, so it cannot wait for a console.
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
      CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                     &process)) {
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout_seconds) * 1000) == WAIT_TIMEOUT) {
      TerminateProcess(process.hProcess, 1);
      // TerminateProcess only starts the ending; the wait makes sure the child writes no more
      // before its output is read.
      WaitForSingleObject(process.hProcess, INFINITE);
      child.end = Child::End::timed_out;
    } else {
      DWORD code = 0;
      GetExitCodeProcess(process.hProcess, &code);
      child.code = static_cast<int>(code);
      // Unhandled faults end a process with an NTSTATUS code of error severity: 0xC0000005 is a
      // crash, 1 a plain exit. A breakpoint is 0x80000003, below that range, so it is tested by
      // name.
      child.end = code >= 0xC0000000u || code == EXCEPTION_BREAKPOINT ? Child::End::crashed : Child::End::exited;
      if (child.end == Child::End::crashed) child.cause = ExceptionName(code);
    }
    CloseHandle(process.hProcess);
    child.out = ReadAll(out);
    child.err = ReadAll(err);
  }
  // Closing the handles deletes the temporary files, so this must come after ReadAll.
  for (HANDLE handle : {out, err, input}) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  return child;
}

namespace {

// C++ exceptions and breakpoints are left out, so that they still reach their usual handlers.
bool IsFault(DWORD code) {
  return code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_ILLEGAL_INSTRUCTION ||
         code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_STACK_OVERFLOW ||
         code == EXCEPTION_INT_DIVIDE_BY_ZERO || code == EXCEPTION_IN_PAGE_ERROR;
}

// The child ends on a library's fault at once, with the fault's code, even
// where the loader would catch it and fail the load instead (Wine does).
LONG WINAPI EndOnFault(EXCEPTION_POINTERS* fault) {
  DWORD code = fault->ExceptionRecord->ExceptionCode;
  // The code becomes the exit code, from which RunProbeChild tells a crash and names its cause.
  if (IsFault(code)) TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void PrepareChild() {
  // Without these flags a system error dialog could hold the child until the timeout.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  AddVectoredExceptionHandler(1, EndOnFault);
}

void SetEnvironmentPath(const std::string& value) { SetEnvironmentVariableA("PATH", value.c_str()); }

}  // namespace kelbridge::probe
