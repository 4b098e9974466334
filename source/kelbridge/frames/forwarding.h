// The cold paths of the traced exports, behind their frames in assembler
// (traced_frame.h): the first call, and a call that finds its switch on.
// Each takes the export's own words, so that the frame reaches it by a
// jump with the words in place.
#pragma once

#include <type_traits>

#include "kelbridge/binding/binding.h"
#include "kelbridge/frames/trace.h"

namespace kelbridge {

// Both trace points around the call at `address`, which may have stayed
// empty: then no call is made, the lines still pair, and a row with a
// result gives 0 or +0.0.  `name` is the row's decorated name, a text
// object (its `data` member is no valid template argument of its own).
// `after` says, for a collecting tool, whether the call reached a routine.
template <typename Result, unsigned char& family_switch, const auto& name, typename... Words>
[[gnu::always_inline]] inline Result CallTraced(void* address, TracePoint after, Words... words) {
  using Target = Result (*)(Words...);
  TraceCall(family_switch, name.data, TracePoint::before);
  if constexpr (std::is_void_v<Result>) {
    if (address != nullptr) reinterpret_cast<Target>(address)(words...);
    TraceCall(family_switch, name.data, after);
  } else {
    Result result{};
    if (address != nullptr) result = reinterpret_cast<Target>(address)(words...);
    TraceCall(family_switch, name.data, after);
    return result;
  }
}

// A call that found its switch on before the call: an unbound row is
// resolved first, so that its reports come before the Enter line.  A
// bound slot never changes, so its target is read once here.
template <typename Result, EntrySlot& entry, unsigned char& family_switch, const auto& name, typename... Words>
[[gnu::always_inline]] inline Result ForwardTraced(Words... words) {
  void* target = entry.Target();
  if (target == nullptr) target = ResolveEntry(entry);
  TracePoint after = TracePoint::after;
  if (target == nullptr) {
    after = entry.library->handle.load(std::memory_order_acquire) == nullptr ? TracePoint::after_no_library
                                                                              : TracePoint::after_no_routine;
  }
  return CallTraced<Result, family_switch, name>(target, after, words...);
}

}  // namespace kelbridge
