// The binding core: library and entry slots, loading, resolution, the
// search-path repair and the assertion report.  It knows the shape of a
// slot, never which exports exist.
#pragma once

#include <atomic>
#include <cstddef>

namespace kelbridge {

// One per target library.  The handle is a single word, empty until a load
// succeeds, and never cleared or released afterwards.
struct LibrarySlot {
  const char* file_name;        // bare file name, no directory
  std::atomic<void*> handle;
  const char* failure_message;  // "Could not load library <file>"

  constexpr LibrarySlot(const char* file, const char* failure)
      : file_name(file), handle(nullptr), failure_message(failure) {}
};

// One per forwarding export.  `address` is never empty: it starts out as
// the row's own stub, which resolves the row and hands over to what it
// found, and holds the target routine once the row is bound, for good.
// The export jumps or calls through it without a test.  `address` is the
// first member on purpose: the thunks and frames read it at offset 0.
struct EntrySlot {
  std::atomic<void*> address;
  const char* decorated_name;   // "_DDOT@20": what cf_DllFcn maps
  LibrarySlot* library;
  const char* failure_message;
  void* stub;                   // what `address` holds until the row is bound

  constexpr EntrySlot(const char* decorated, LibrarySlot& lib, const char* failure, void* own_stub)
      : address(own_stub), decorated_name(decorated), library(&lib), failure_message(failure), stub(own_stub) {}

  // The target routine, or null while the row is unbound.
  void* Target() const {
    void* held = address.load(std::memory_order_acquire);
    return held != stub ? held : nullptr;
  }
};
static_assert(offsetof(EntrySlot, address) == 0);

// Returns the slot's handle after at most two load attempts, the second one
// after FixSearchPath; reports when both fail.
void* LoadTargetLibrary(LibrarySlot& library);

// Maps the decorated name, loads the library and looks the routine up;
// stores the address in place of the stub and returns it, or reports and
// returns null, leaving the stub in place for the next call to try again.
void* ResolveEntry(EntrySlot& entry);

// Whether what cf_DllFcn returned is a name to look up; a mapping that
// gives none (null, or a number) finds nothing.
bool IsLookupName(const char* name);

// Puts "<KELTOP>bin" in front of the process's search path.
void FixSearchPath();

// The registry value behind the repair, and how it was read: a value that
// is missing, does not fit in its 252 bytes or has no terminator there
// counts as missing and leaves the directory empty.
enum class InstallValue { found, no_key, no_value, too_long, no_terminator };
inline constexpr unsigned kInstallDirectorySize = 256;
InstallValue ReadInstallDirectory(char (&directory)[kInstallDirectorySize]);
// Where it is read: HKEY_LOCAL_MACHINE\<kInstallKey>, value kInstallValueName.
extern const char kInstallKey[];
extern const char kInstallValueName[];

// Writes "Assertion '<message>' failed in <file>:<line>" to stderr.
void ReportAssertion(const char* message, const char* file, int line);

}  // namespace kelbridge

// A failed check reports with the line it stands on, and execution goes on.
#define KELBRIDGE_CHECK(condition, message)                       \
  do {                                                            \
    if (!(condition)) ::kelbridge::ReportAssertion((message), __FILE__, __LINE__); \
  } while (0)
