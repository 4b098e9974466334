// A platform of the test's own under the binding core: every operation
// answers from the state below, counts its calls, and fails when the test
// says so.  The core is linked against this in place of the real platform.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace fake {

enum class Op {
  open_key,
  query_value,
  path_size,   // GetSearchPath with no buffer
  path_copy,   // GetSearchPath with a buffer
  allocate,
  set_path,
  load,
  lookup,
};

struct Platform {
  // The registry: the key, and the KELTOP value's bytes in it.
  bool key_exists = true;
  std::optional<std::string> keltop;
  // The process's search path.
  std::optional<std::string> path;
  // The library loads when its directory stands in the search path, or at
  // once when this is empty.
  std::string library_directory;
  // The routines the library exports.
  std::set<std::string> routines;

  // Faults: the operation fails on these calls of it, counted from 1; the
  // call number 0 makes every call fail.
  std::set<std::pair<Op, int>> faults;
  // Runs after the size query, as another thread growing the path would.
  std::string grow_path_by;

  int calls[8] = {};
  int keys_open = 0;
  int blocks_live = 0;
  std::string last_lookup;

  int Calls(Op op) const { return calls[static_cast<int>(op)]; }
  // Counts the call and says whether it fails.
  bool Fails(Op op);
};

// The one platform of the test process; each test starts from Reset().
Platform& Current();
void Reset();

// What a loaded library's handle reads as.
inline void* const kLibraryHandle = reinterpret_cast<void*>(0x7e570000);

}  // namespace fake
