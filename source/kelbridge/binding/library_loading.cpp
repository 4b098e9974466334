#include "kelbridge/binding/binding.h"

#include <cstdint>

#include "kelbridge/binding/dornquil.h"
#include "kelbridge/platform/platform.h"

namespace kelbridge {

namespace {

// Racing first calls may load or look up the same thing at once, and
// store the same address.  A failed attempt leaves the word as it found it
// (empty, or an entry's stub), so one thread's failure never undoes what
// another thread has just bound, and a later call tries again.
void StoreIfFound(std::atomic<void*>& word, void* found) {
  if (found != nullptr) word.store(found, std::memory_order_release);
}

void* TryLoad(LibrarySlot& library) {
  void* handle = platform::LoadLibraryByName(library.file_name);
  StoreIfFound(library.handle, handle);
  return handle;
}

}  // namespace

// A value below 0x10000 is never a text's address on either platform;
// GetProcAddress would take it as an ordinal and bind whatever routine has
// that number.
bool IsLookupName(const char* name) { return reinterpret_cast<std::uintptr_t>(name) >= 0x10000; }

void* LoadTargetLibrary(LibrarySlot& library) {
  if (void* handle = library.handle.load(std::memory_order_acquire)) return handle;
  if (void* handle = TryLoad(library)) return handle;
  FixSearchPath();
  void* handle = TryLoad(library);
  KELBRIDGE_CHECK(handle != nullptr, library.failure_message);
  return handle;
}

void* ResolveEntry(EntrySlot& entry) {
  // The library is loaded before the name is mapped, and the mapped name
  // goes straight to the lookup: a library's start-up code may call into
  // the bridge, and a nested resolution's cf_DllFcn may reuse the buffer
  // that holds this row's name.
  void* handle = LoadTargetLibrary(*entry.library);
  const char* lookup_name = cf_DllFcn(entry.decorated_name);
  void* address = handle != nullptr && IsLookupName(lookup_name)
                      ? platform::FindRoutine(handle, lookup_name)
                      : nullptr;
  StoreIfFound(entry.address, address);
  KELBRIDGE_CHECK(address != nullptr, entry.failure_message);
  return address;
}

}  // namespace kelbridge

// The tail-transfer thunks' cold path calls this with the slot in hand.
extern "C" void* kelbridge_resolve_entry(kelbridge::EntrySlot* entry) {
  return kelbridge::ResolveEntry(*entry);
}
