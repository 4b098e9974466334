// The platform seam: every operation of the operating system that the
// binding core uses, with the meaning the core relies on.  Windows calls
// the Win32 functions of the same purpose; POSIX is a small layer of ours.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelbridge::platform {

#if defined(_WIN32)
inline constexpr char kSearchPathSeparator = ';';
#else
// ':' is what every POSIX consumer of PATH splits on.
inline constexpr char kSearchPathSeparator = ':';
#endif

// The most characters one environment variable may hold: Windows keeps a
// value within 32,767 characters with its terminator.  Under Wine a longer
// value given to SetEnvironmentVariableA crashes the process or replaces
// the variable with '?' characters.
inline constexpr std::size_t kMaxSearchPathLength = 32766;

// Loads a library by bare file name through the platform's search, PATH
// included as it is now.  A library already loaded gives the same handle.
// Returns null when it cannot be loaded.
void* LoadLibraryByName(const char* file_name);

// The routine exported under exactly `name` by a loaded library, or null.
void* FindRoutine(void* library, const char* name);

// A key of HKEY_LOCAL_MACHINE opened for reading.
using RegistryKey = std::uintptr_t;
bool OpenMachineKey(const char* path, RegistryKey* key);
// Copies at most *size bytes of the value's data into `buffer`.  True when
// the whole value fit; *size is then the number of bytes copied.
bool QueryKeyValue(RegistryKey key, const char* value, char* buffer, std::uint32_t* size);
void CloseKey(RegistryKey key);

// The process's search path, with GetEnvironmentVariableA's contract: with
// a buffer too small (or none) it returns the size needed, terminator
// included; when the value fits it copies it with its terminator and
// returns its length; 0 when there is no search path.
std::uint32_t GetSearchPath(char* buffer, std::uint32_t size);
// Replaces the search path for the rest of the process.  The caller keeps
// the value within kMaxSearchPathLength.
void SetSearchPath(const char* value);

// Writes one whole line (with its newline) to the C runtime's standard
// error and flushes it there, so that it survives a host that is killed or
// crashes later, however standard error is redirected.  On Windows the
// line also goes to the debugger's output, where a host without a console
// still shows it.
void WriteErrorLine(const char* line);

// Maps the whole of the shared memory that a tool named `name` (on
// Windows a file mapping's name, elsewhere a file's path, never reached
// through a symbolic link) for reading and writing, and keeps no
// descriptor or handle of it: nothing stays open that a host could close
// or reuse.  Its size in *size; null when it cannot be mapped.  The
// caller's errno and last error are kept.
void* MapSharedMemory(const char* name, std::size_t* size);
void UnmapSharedMemory(void* address, std::size_t size);

// Wakes the processes waiting on the 32-bit word at `address` of shared
// memory (a futex wait of another process's on Linux); nothing where the
// system has no such wait across processes.
void WakeWaiters(void* address);

// Gives the `bytes` of shared memory at `address` (whole pages) their
// memory now, so that touching them cannot fault for want of it; false
// when the system has none to give, or gives memory only as it is touched
// and never fails then (Windows, where this is not asked).
bool ProvideSharedMemory(void* address, std::size_t bytes);

// A monotonic clock in nanoseconds, the same for every thread, and the
// calling thread's id as the system numbers it; both cheap enough to stamp
// every trace line with (no system call once a thread has asked).
std::uint64_t MonotonicNanoseconds();
std::uint64_t CurrentThreadId();

// The C runtime's heap; AllocateBlock returns null when it cannot allocate.
void* AllocateBlock(std::size_t size);
void FreeBlock(void* block);

}  // namespace kelbridge::platform
