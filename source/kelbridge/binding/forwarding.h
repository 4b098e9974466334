// The forwarding frame of the traced exports: resolve on first use, trace,
// call with every word unchanged, trace again, return the result whole.
#pragma once

#include <type_traits>

#include "kelbridge/binding/binding.h"
#include "kelbridge/binding/trace.h"

namespace kelbridge {

// Kept out of line so that a bound call carries none of the resolution.
[[gnu::cold, gnu::noinline]] inline void* ResolveCold(EntrySlot& entry) { return ResolveEntry(entry); }

template <typename Result, EntrySlot& entry, unsigned char& family_switch, typename... Words>
inline Result Forward(Words... words) {
  void* address = entry.address.load(std::memory_order_acquire);
  if (address == nullptr) [[unlikely]] address = ResolveCold(entry);
  TraceCall(family_switch, entry.decorated_name);
  using Target = Result (*)(Words...);
  if constexpr (std::is_void_v<Result>) {
    if (address != nullptr) [[likely]] reinterpret_cast<Target>(address)(words...);
    TraceCall(family_switch, entry.decorated_name);
  } else {
    // An entry that stayed empty makes no call and gives 0 or +0.0.
    Result result{};
    if (address != nullptr) [[likely]] result = reinterpret_cast<Target>(address)(words...);
    TraceCall(family_switch, entry.decorated_name);
    return result;
  }
}

}  // namespace kelbridge
