// The Windows side of the collector: FILE opened by its wide name, long
// paths too, and written under a lock on a byte far past any end it
// reaches, at the end the tool itself reads under that lock, so that two
// tools appending to one FILE never land on one place and a write cut
// short is cut back to its last whole line; the buffer a file mapping
// backed by the paging file, committed in full when it is made, which the
// host's user may open, and whose pages leave the host's views of it when
// the tool is done with it.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "collector.h"
#include "host_text.h"
#include "kelbridge-system-message/system_message.h"
#include "trace_tool.h"

namespace kelbridge::trace_tool {

namespace {

std::string ErrorText(DWORD code) {
  std::string message = tools::SystemMessage(code);
  return (message.empty() ? "" : message + " ") + "(Windows error " + std::to_string(code) + ")";
}

std::wstring Wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
  wide.resize(wcslen(wide.c_str()));
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), size, nullptr, nullptr);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The far byte that every tool's write to FILE locks.
OVERLAPPED FarByte() {
  OVERLAPPED lock{};
  lock.OffsetHigh = 0x7fffffff;
  return lock;
}

class HandleOutput : public LineOutput {
 public:
  HandleOutput(HANDLE handle, bool owned, std::string name) : handle_(handle), owned_(owned), name_(std::move(name)) {
    disk_ = GetFileType(handle_) == FILE_TYPE_DISK;
  }
  ~HandleOutput() override {
    if (owned_) CloseHandle(handle_);
  }
  const std::string& Name() const override { return name_; }

  std::size_t Write(const std::string& lines, std::string* cause) override {
    if (!disk_) return WriteStream(lines, cause);
    OVERLAPPED lock = FarByte();
    // A program holding FILE locked is not waited for here: the lines are
    // kept and tried again, and wait in the buffer meanwhile.  A file that
    // takes no locks at all (a standard handle that Wine redirected to a
    // Unix file) is written without.
    busy_ = false;
    bool locked = LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock) != 0;
    if (!locked && (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING)) {
      busy_ = true;
      return 0;
    }
    LARGE_INTEGER end{};
    GetFileSizeEx(handle_, &end);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(end.QuadPart);
    at.OffsetHigh = static_cast<DWORD>(end.QuadPart >> 32);
    DWORD done = 0;
    bool wrote = WriteFile(handle_, lines.data(), static_cast<DWORD>(lines.size()), &done, &at) != 0;
    DWORD error = wrote ? ERROR_SUCCESS : GetLastError();
    std::size_t whole = done;
    if (done < lines.size()) {
      std::size_t last = done == 0 ? std::string::npos : lines.rfind('\n', done - 1);
      whole = last == std::string::npos ? 0 : last + 1;
      if (whole < done) {
        FILE_END_OF_FILE_INFO cut{};
        cut.EndOfFile.QuadPart = end.QuadPart + static_cast<LONGLONG>(whole);
        if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &cut, sizeof cut)) whole = done;
      }
      if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_SUCCESS) {
        *cause = "the file system of " + name_ + " is full (" + ErrorText(error == ERROR_SUCCESS ? ERROR_DISK_FULL : error) + ")";
      } else if (error == ERROR_LOCK_VIOLATION) {
        *cause = name_ + " is locked by another program (" + ErrorText(error) + ")";
      } else {
        *cause = "writing " + name_ + " failed (" + ErrorText(error) + ")";
      }
    }
    if (locked) UnlockFileEx(handle_, 0, 1, 0, &lock);
    return whole;
  }
  bool Busy() const override { return busy_; }

 private:
  std::size_t WriteStream(const std::string& lines, std::string* cause) {
    std::size_t done = 0;
    while (done < lines.size()) {
      DWORD wrote = 0;
      if (!WriteFile(handle_, lines.data() + done, static_cast<DWORD>(lines.size() - done), &wrote, nullptr) ||
          wrote == 0) {
        DWORD error = GetLastError();
        *cause = error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? name_ + " was closed by its reader"
                                                                      : "writing " + name_ + " failed (" + ErrorText(error) + ")";
        break;
      }
      done += wrote;
    }
    if (done == lines.size()) return done;
    std::size_t last = done == 0 ? std::string::npos : lines.rfind('\n', done - 1);
    return last == std::string::npos ? 0 : last + 1;
  }

  HANDLE handle_;
  bool owned_;
  bool disk_ = false;
  bool busy_ = false;
  std::string name_;
};

}  // namespace

std::unique_ptr<LineOutput> OpenLineOutput(const std::string& file, const OutputUse& use) {
  if (file == "-") {
    HANDLE own = GetStdHandle(STD_OUTPUT_HANDLE);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) throw Failure{std::string(use.option) + " -: the tool's standard output is closed"};
    return std::make_unique<HandleOutput>(own, false, "the standard output of kelbridge-trace");
  }
  std::wstring given = Wide(file);
  DWORD length = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  std::wstring full(length, L'\0');
  if (length == 0 || (length = GetFullPathNameW(given.c_str(), length, full.data(), nullptr)) == 0 ||
      length >= full.size()) {
    throw Failure{"cannot write " + std::string(use.what) + " to '" + file + "': " + ErrorText(GetLastError())};
  }
  full.resize(length);
  // A device name (NUL, CON, COM1, in any directory) is no file: the
  // system's full path of it is in the device namespace.
  if (full.rfind(L"\\\\.\\", 0) == 0) {
    throw Failure{"'" + file + "' names the device " + Narrow(full.substr(4)) + ", not a file"};
  }
  // Long paths are opened whole, past MAX_PATH, through the \\?\ form.
  std::wstring opened = full;
  if (full.rfind(L"\\\\", 0) == 0 && full.rfind(L"\\\\?\\", 0) != 0) opened = L"\\\\?\\UNC\\" + full.substr(2);
  else if (full.rfind(L"\\\\", 0) != 0) opened = L"\\\\?\\" + full;
  // A link planted where the file is to be is opened as itself, and refused.
  HANDLE sink = CreateFileW(opened.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (sink == INVALID_HANDLE_VALUE) throw Failure{"cannot write " + std::string(use.what) + " to '" + file + "': " + ErrorText(GetLastError())};
  BY_HANDLE_FILE_INFORMATION info{};
  bool got = GetFileInformationByHandle(sink, &info) != 0;
  DWORD type = GetFileType(sink);
  if (got && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(sink);
    throw Failure{"'" + file + "' is a symbolic link: give the file itself"};
  }
  if (!got || type != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(sink);
    throw Failure{"'" + file + "' is not a regular file"};
  }
  // Read-only is a file's owner saying it must not change (under Wine a
  // read-only file still opens for writing).
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(sink);
    throw Failure{"'" + file + "' is read-only: clear its read-only attribute, or give another file"};
  }
  FILE_END_OF_FILE_INFO empty{};
  if (use.replace && !SetFileInformationByHandle(sink, FileEndOfFileInfo, &empty, sizeof empty)) {
    DWORD error = GetLastError();
    CloseHandle(sink);
    throw Failure{"cannot write " + std::string(use.what) + " to '" + file + "': " + ErrorText(error)};
  }
  return std::make_unique<HandleOutput>(sink, true, Narrow(full));
}

namespace {

// Whether `region` of the host's memory is a view of the buffer called
// `name`: mapped memory that begins with the header of this very buffer,
// its magic and its name.
bool IsViewOf(HANDLE host, const MEMORY_BASIC_INFORMATION& region, const std::string& name) {
  if (region.Type != MEM_MAPPED || region.State != MEM_COMMIT || region.BaseAddress != region.AllocationBase ||
      region.RegionSize < trace_buffer::kHeaderSize) {
    return false;
  }
  constexpr std::size_t kNameAt = offsetof(trace_buffer::Header, name);
  char start[kNameAt + trace_buffer::kNameSize] = {};
  SIZE_T done = 0;
  return ReadProcessMemory(host, region.BaseAddress, start, sizeof start, &done) && done == sizeof start &&
         std::memcmp(start, trace_buffer::kMagic, sizeof trace_buffer::kMagic) == 0 &&
         std::memcmp(start + kNameAt, name.c_str(), name.size() + 1) == 0;
}

// Takes the pages of the lines out of the host's views of the buffer
// called `name`, so that they no longer hold the host's memory, and tells
// the system their contents need not be kept.  The pages stay committed:
// a host thread still copying a line there (it found the buffer open just
// before it was closed) writes on into memory that is there, and never
// faults; the header stays as it is, so that the bridge still finds the
// buffer closed.  The bridge keeps the address of its view to itself, and
// a host may hold more than one (a copy of the bridge each), so the host's
// address space is looked through, region by region, and each view is
// reset the moment it is found.  (MEM_RESET ignores the protection given,
// but wants a valid one.)
void ReleaseHostViews(HANDLE host, const std::string& name, std::uint64_t bytes) {
  MEMORY_BASIC_INFORMATION region{};
  std::uintptr_t at = 0;
  while (VirtualQueryEx(host, reinterpret_cast<void*>(at), &region, sizeof region) == sizeof region) {
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;
    at = next;
    if (!IsViewOf(host, region, name)) continue;
    const std::uint64_t size = std::min<std::uint64_t>(region.RegionSize, bytes);
    VirtualAllocEx(host, static_cast<char*>(region.BaseAddress) + trace_buffer::kHeaderSize,
                   static_cast<SIZE_T>(size - trace_buffer::kHeaderSize), MEM_RESET, PAGE_READWRITE);
  }
}

// The rights the reaper needs of the host: to find the views of the buffer
// and reset them, and to see the host end.
constexpr DWORD kReaperHostAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_VM_OPERATION | SYNCHRONIZE;

// `handle` of this process, again, with `access`, for a child to inherit;
// null when it cannot be had.
HANDLE Inheritable(HANDLE handle, DWORD access) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, TRUE, 0)) return nullptr;
  return copy;
}

// Starts the tool's reaper, which ends the buffer `mapping` once the tool
// is gone, even killed: the tool's own image with kReaperSwitch, and the
// values of the three handles it inherits (the tool's process, to wait
// on; the section; the host, whose views it resets, or 0 for none).  It
// inherits those alone, has no console (the Ctrl-C meant for the tool
// never reaches it) and no standard handle of the tool's (a pipe the
// tool writes to is not held open after it; Wine alone keeps the tool's
// Unix standard error there for its own messages, until the reaper
// ends), starts in the system directory, and holds nothing that keeps
// the host running.  Without it the tool still works, as before:
// a killed tool then leaves the buffer to the host.
void StartReaper(HANDLE mapping, HANDLE host) {
  wchar_t image[MAX_PATH * 4] = {};
  DWORD length = GetModuleFileNameW(nullptr, image, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return;
  HANDLE inherited[3] = {Inheritable(GetCurrentProcess(), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION),
                         Inheritable(mapping, FILE_MAP_READ | FILE_MAP_WRITE),
                         host != nullptr ? Inheritable(host, kReaperHostAccess) : nullptr};
  const DWORD count = host != nullptr ? 3 : 2;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  bool listed = size != 0 && InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE),
                                          nullptr, nullptr);
  bool whole = inherited[0] != nullptr && inherited[1] != nullptr && (host == nullptr || inherited[2] != nullptr);
  if (whole && listed) {
    std::wstring command = L"\"" + std::wstring(image, length) + L"\" " + Wide(kReaperSwitch);
    for (DWORD i = 0; i < 3; ++i) command += L" " + std::to_wstring(reinterpret_cast<std::uintptr_t>(inherited[i]));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // Given, and none: else the tool's own standard handles are the
    // reaper's.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.lpAttributeList = list;
    wchar_t system[MAX_PATH] = {};
    UINT system_length = GetSystemDirectoryW(system, MAX_PATH);
    PROCESS_INFORMATION started{};
    if (CreateProcessW(image, command.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr,
                       system_length != 0 && system_length < MAX_PATH ? system : nullptr, &startup.StartupInfo, &started)) {
      CloseHandle(started.hThread);
      CloseHandle(started.hProcess);
    }
  }
  if (listed) DeleteProcThreadAttributeList(list);
  for (HANDLE handle : inherited) {
    if (handle != nullptr) CloseHandle(handle);
  }
}

class MappingBuffer : public BufferMemory {
 public:
  MappingBuffer(std::string name, HANDLE mapping, void* view, std::uint64_t bytes, HANDLE host)
      : name_(std::move(name)), mapping_(mapping), view_(view), bytes_(bytes), host_(host) {
    StartReaper(mapping_, host_);
  }
  // The end of the buffer: the bridges that still have it mapped are told
  // it is closed (their lines are then counted in the bridge, not
  // written), and the host's views of it give back the memory of its
  // lines, which the bridge never unmaps.
  ~MappingBuffer() override {
    __atomic_or_fetch(&Header()->options, trace_buffer::kClosed, __ATOMIC_SEQ_CST);
    if (host_ != nullptr) {
      ReleaseHostViews(host_, name_, bytes_);
      CloseHandle(host_);
    }
    UnmapViewOfFile(view_);
    CloseHandle(mapping_);
  }
  const std::string& Name() const override { return name_; }
  trace_buffer::Header* Header() override { return static_cast<trace_buffer::Header*>(view_); }
  // A section cannot be made smaller under its views.
  bool Guarded(const std::function<void()>& access) override {
    access();
    return true;
  }
  // A page-file section is committed whole: a page is backed as it is
  // first touched, and never fails then.
  bool Provide(std::uint64_t, std::uint64_t, std::string*) override { return true; }
  bool ProvidedOnDemand() const override { return false; }

 private:
  std::string name_;
  HANDLE mapping_;
  void* view_;
  std::uint64_t bytes_;
  HANDLE host_;  // null: no host of the tool's to give the memory back in
};

// The text form of the user of a process's token.
std::string UserOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return "";
  char buffer[256] = {};
  DWORD size = 0;
  std::string text;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    char* sid = nullptr;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

// The tool's own handle of the host, which the buffer keeps to its end;
// null for none.
HANDLE OwnHandle(HANDLE host) {
  HANDLE own = nullptr;
  if (host == nullptr ||
      !DuplicateHandle(GetCurrentProcess(), host, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return own;
}

}  // namespace

std::unique_ptr<BufferMemory> MakeBufferMemory(const BufferOwner& owner, std::uint64_t bytes, std::uint64_t) {
  // A host in another session (a service) opens it in the global
  // namespace; only the tool's user and the host's may open it.
  auto* host = static_cast<HANDLE>(owner.process);
  DWORD own_session = 0, host_session = 0;
  bool global = host != nullptr && ProcessIdToSessionId(GetCurrentProcessId(), &own_session) &&
                ProcessIdToSessionId(GetProcessId(host), &host_session) && own_session != host_session;
  std::string own_user = UserOf(GetCurrentProcess());
  std::string host_user = host != nullptr ? UserOf(host) : own_user;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!own_user.empty() && !host_user.empty()) {
    std::string sddl = "D:P(A;;GA;;;" + own_user + ")(A;;GA;;;" + host_user + ")";
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      attributes.lpSecurityDescriptor = descriptor;
    }
  }
  LARGE_INTEGER now{};
  std::string why;
  for (int attempt = 0; attempt < 8; ++attempt) {
    QueryPerformanceCounter(&now);
    std::string name = std::string(global ? "Global\\" : "Local\\") + "kelbridge-trace-" +
                       std::to_string(GetCurrentProcessId()) + "-" + std::to_string(now.QuadPart) + "-" +
                       std::to_string(attempt);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE | SEC_COMMIT,
                                        static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), name.c_str());
    DWORD error = GetLastError();
    if (mapping != nullptr && error == ERROR_ALREADY_EXISTS) {
      // Someone else's: never used.
      CloseHandle(mapping);
      continue;
    }
    if (mapping == nullptr) {
      why = ErrorText(error);
      break;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr) {
      why = ErrorText(GetLastError());
      CloseHandle(mapping);
      break;
    }
    if (descriptor != nullptr) LocalFree(descriptor);
    static_cast<trace_buffer::Header*>(view)->collector = GetCurrentProcessId();
    return std::make_unique<MappingBuffer>(name, mapping, view, bytes, OwnHandle(host));
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  throw Failure{"cannot make the trace buffer of " + std::to_string(bytes >> 20) + " MiB (" +
                (why.empty() ? "every name tried was taken" : why) + ")"};
}

namespace {

// The handle whose value `text` gives, as the tool writes it; null for
// anything else.
HANDLE HandleIn(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == ERANGE ? nullptr : reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

[[noreturn]] void NotTheToolsReaper() {
  throw Failure{std::string(kReaperSwitch) + " is the tool's own, for the process it starts to end a trace buffer: "
                "it takes only the handles the tool gives it"};
}

// The reaper's part of a console's events: none (the tool's Ctrl-C, or
// one meant for its console's other programs, is not the reaper's end).
BOOL WINAPI IgnoreControl(DWORD) { return TRUE; }

}  // namespace

int RunReaper(const std::vector<std::string>& arguments) {
  if (arguments.size() != 4) NotTheToolsReaper();
  HANDLE tool = HandleIn(arguments[1]);
  HANDLE mapping = HandleIn(arguments[2]);
  HANDLE host = arguments[3] == "0" ? nullptr : HandleIn(arguments[3]);
  // The tool's: a section that begins with a buffer's header, which names
  // the tool's process as its collector.
  DWORD tool_pid = tool != nullptr ? GetProcessId(tool) : 0;
  void* view = tool_pid != 0 && mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0) : nullptr;
  MEMORY_BASIC_INFORMATION region{};
  auto* header = static_cast<trace_buffer::Header*>(view);
  bool ours = view != nullptr && VirtualQuery(view, &region, sizeof region) != 0 &&
              region.RegionSize >= trace_buffer::kHeaderSize &&
              std::memcmp(header->magic, trace_buffer::kMagic, sizeof header->magic) == 0 &&
              header->collector == tool_pid && (arguments[3] == "0" || (host != nullptr && GetProcessId(host) != 0));
  if (!ours) NotTheToolsReaper();
  SetConsoleCtrlHandler(IgnoreControl, TRUE);
  // A host that ends first takes the buffer's views with it: nothing is
  // left to end.
  HANDLE ends[2] = {tool, host};
  if (WaitForMultipleObjects(host != nullptr ? 2 : 1, ends, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
  // The tool's own end, after a normal one, once more: harmless.
  __atomic_or_fetch(&header->options, trace_buffer::kClosed, __ATOMIC_SEQ_CST);
  if (host != nullptr) {
    ReleaseHostViews(host, std::string(header->name, strnlen(header->name, sizeof header->name)), region.RegionSize);
  }
  return 0;
}

namespace {
volatile LONG stop_requested = 0;

BOOL WINAPI OnControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    InterlockedExchange(&stop_requested, 1);
    return TRUE;
  }
  return FALSE;
}
}  // namespace

void WatchForStop() { SetConsoleCtrlHandler(OnControl, TRUE); }
bool StopRequested() { return InterlockedCompareExchange(&stop_requested, 0, 0) != 0; }

namespace {

// Whether process `pid` is a kelbridge-trace that made the buffer called
// `name`: its image is the tool's, and the name is one the tool gives its
// own buffers, with this very pid in it.
Holder HolderOf(std::uint64_t pid, const std::string& name) {
  if (pid == 0 || pid > 0xffffffffu) return Holder::other;
  HANDLE tool = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (tool == nullptr) return Holder::gone;
  bool alive = WaitForSingleObject(tool, 0) == WAIT_TIMEOUT;
  wchar_t image[MAX_PATH * 2] = {};
  DWORD length = MAX_PATH * 2;
  bool named = QueryFullProcessImageNameW(tool, 0, image, &length) != 0;
  CloseHandle(tool);
  if (!alive) return Holder::gone;
  std::wstring file(image, named ? length : 0);
  const std::wstring tail = L"\\kelbridge-trace.exe";
  bool is_tool = file.size() >= tail.size() && _wcsicmp(file.c_str() + file.size() - tail.size(), tail.c_str()) == 0;
  const std::string own = "kelbridge-trace-" + std::to_string(pid) + "-";
  std::size_t at = name.find('\\');
  bool own_name = at != std::string::npos && name.compare(at + 1, own.size(), own) == 0;
  return is_tool && own_name ? Holder::holds : Holder::other;
}

}  // namespace

void WaitForWake(std::uint32_t*, std::uint32_t, std::chrono::milliseconds longest) {
  Sleep(static_cast<DWORD>(longest.count()));
}

Collecting CollectorOf(const std::string& name, unsigned long) {
  Collecting collecting;
  if (name.empty()) return collecting;
  const std::string shown = Shown(name);
  collecting.state = Collecting::gone;
  collecting.text = "its trace buffer " + shown + " is gone";
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (mapping == nullptr) return collecting;
  trace_buffer::Header header{};
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  CloseHandle(mapping);
  if (view == nullptr) return collecting;
  MEMORY_BASIC_INFORMATION region{};
  bool whole = VirtualQuery(view, &region, sizeof region) != 0 && region.RegionSize >= trace_buffer::kHeaderSize;
  if (whole) std::memcpy(static_cast<void*>(&header), view, trace_buffer::kHeaderSize);
  UnmapViewOfFile(view);
  if (!whole || std::memcmp(header.magic, trace_buffer::kMagic, sizeof header.magic) != 0) {
    collecting.text = shown + " is not a trace buffer";
    return collecting;
  }
  const std::string destination = Shown(std::string(header.destination, strnlen(header.destination, sizeof header.destination)));
  return CollectingOf(HolderOf(header.collector, name), destination, header.collector, 0);
}

}  // namespace kelbridge::trace_tool
