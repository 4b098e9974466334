#include <windows.h>

#include <cstdlib>

#include "kelbridge/platform/c_runtime.h"
#include "kelbridge/platform/platform.h"

namespace kelbridge::platform {

namespace {
// The platform matches environment names without regard to case.
constexpr const char kSearchPathName[] = "path";
}  // namespace

void* LoadLibraryByName(const char* file_name) {
  return reinterpret_cast<void*>(LoadLibraryA(file_name));
}

void* FindRoutine(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool OpenMachineKey(const char* path, RegistryKey* key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  *key = reinterpret_cast<RegistryKey>(opened);
  return true;
}

bool QueryKeyValue(RegistryKey key, const char* value, char* buffer, std::uint32_t* size) {
  DWORD bytes = *size;
  LSTATUS status = RegQueryValueExA(reinterpret_cast<HKEY>(key), value, nullptr, nullptr,
                                    reinterpret_cast<BYTE*>(buffer), &bytes);
  *size = bytes;
  return status == ERROR_SUCCESS;
}

void CloseKey(RegistryKey key) { RegCloseKey(reinterpret_cast<HKEY>(key)); }

std::uint32_t GetSearchPath(char* buffer, std::uint32_t size) {
  return GetEnvironmentVariableA(kSearchPathName, buffer, size);
}

void SetSearchPath(const char* value) { SetEnvironmentVariableA(kSearchPathName, value); }

void WriteErrorLine(const char* line) {
  KELBRIDGE_FPRINTF(stderr, "%s", line);
  std::fflush(stderr);
  OutputDebugStringA(line);
}

bool AppendToFile(const char* path, const char* data, std::size_t size) {
  DWORD saved = GetLastError();
  // Append access alone makes every write land at the end, whoever else
  // appends; the reparse-point flag opens a link itself, which then takes
  // no append, instead of what it points to.
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetLastError(saved);
    return false;
  }
  // Under Wine appends of two processes to one file can land on the same
  // place: a lock on a byte far past any end the file reaches makes each
  // line wait for the one before it.  A process that dies holding it lets
  // it go.
  OVERLAPPED lock{};
  lock.OffsetHigh = 0x7fffffff;
  bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock) != 0;
  DWORD done = 0;
  bool written = WriteFile(file, data, static_cast<DWORD>(size), &done, nullptr) && done == size;
  if (locked) UnlockFileEx(file, 0, 1, 0, &lock);
  CloseHandle(file);
  SetLastError(saved);
  return written;
}

std::uint64_t MonotonicMicroseconds() {
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  auto ticks = static_cast<std::uint64_t>(count.QuadPart), rate = static_cast<std::uint64_t>(frequency.QuadPart);
  return ticks / rate * 1000000u + ticks % rate * 1000000u / rate;
}

std::uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

void* AllocateBlock(std::size_t size) { return std::malloc(size); }
void FreeBlock(void* block) { std::free(block); }

}  // namespace kelbridge::platform
