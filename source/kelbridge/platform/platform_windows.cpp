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

void* MapSharedMemory(const char* name, std::size_t* size) {
  DWORD saved = GetLastError();
  void* mapped = nullptr;
  if (HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name)) {
    mapped = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    // The view keeps the mapping alive without the handle.
    CloseHandle(mapping);
    MEMORY_BASIC_INFORMATION region{};
    if (mapped != nullptr && VirtualQuery(mapped, &region, sizeof region) != 0) {
      *size = region.RegionSize;
    } else if (mapped != nullptr) {
      UnmapViewOfFile(mapped);
      mapped = nullptr;
    }
  }
  SetLastError(saved);
  return mapped;
}

void UnmapSharedMemory(void* address, std::size_t) {
  DWORD saved = GetLastError();
  UnmapViewOfFile(address);
  SetLastError(saved);
}

// A process of another's waits on no word of shared memory here: the
// tool sleeps less instead.
void WakeWaiters(void*) {}

bool ProvideSharedMemory(void*, std::size_t) { return false; }

std::uint64_t MonotonicNanoseconds() {
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  auto ticks = static_cast<std::uint64_t>(count.QuadPart), rate = static_cast<std::uint64_t>(frequency.QuadPart);
  return ticks / rate * 1000000000u + ticks % rate * 1000000000u / rate;
}

std::uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

void* AllocateBlock(std::size_t size) { return std::malloc(size); }
void FreeBlock(void* block) { std::free(block); }

}  // namespace kelbridge::platform
