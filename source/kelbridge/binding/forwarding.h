// The forwarding frame of the traced exports: resolve on first use, trace,
// call with every word unchanged, trace again, return the result whole.
#pragma once

#include <type_traits>

#include "kelbridge/binding/binding.h"
#include "kelbridge/binding/trace.h"

namespace kelbridge {

// Both trace points around the call at `address`, which may have stayed
// empty: then no call is made, the lines still pair, and a row with a
// result gives 0 or +0.0.
template <typename Result, unsigned char& family_switch, const char* name, typename... Words>
[[gnu::always_inline]] inline Result CallTraced(void* address, Words... words) {
  using Target = Result (*)(Words...);
  TraceCall(family_switch, name);
  if constexpr (std::is_void_v<Result>) {
    if (address != nullptr) reinterpret_cast<Target>(address)(words...);
    TraceCall(family_switch, name);
  } else {
    Result result{};
    if (address != nullptr) result = reinterpret_cast<Target>(address)(words...);
    TraceCall(family_switch, name);
    return result;
  }
}

// The first call, or any call while the entry is still empty: kept out of
// line so that a bound call carries none of it.
template <typename Result, EntrySlot& entry, unsigned char& family_switch, const char* name, typename... Words>
[[gnu::cold, gnu::noinline]] Result ForwardUnbound(Words... words) {
  return CallTraced<Result, family_switch, name>(ResolveEntry(entry), words...);
}

// A bound call: one test of the cached address, the two switch tests and
// the call.  `name` is the row's decorated entry name as a constant, so
// that nothing is loaded for the trace while it is off.
template <typename Result, EntrySlot& entry, unsigned char& family_switch, const char* name, typename... Words>
inline Result Forward(Words... words) {
  void* address = entry.address.load(std::memory_order_acquire);
  if (address == nullptr) [[unlikely]] {
    return ForwardUnbound<Result, entry, family_switch, name>(words...);
  }
  return CallTraced<Result, family_switch, name>(address, words...);
}

}  // namespace kelbridge
