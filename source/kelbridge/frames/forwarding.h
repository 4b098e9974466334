// The cold paths of the traced exports, behind their frames in assembler
// (traced_frame.h): the first call, and a call that finds its switch on.
// Each takes the export's own words, so that the frame reaches it by a
// jump with the words in place.
#pragma once

#include <type_traits>

#include "kelbridge/binding/binding.h"
#include "kelbridge/frames/trace.h"
#include "kelbridge/platform/platform.h"

namespace kelbridge {

// Both trace points around the call at `address`, which may have stayed
// empty: then no call is made, the lines still pair, and a row with a
// result gives 0 or +0.0.  `name` is the row's decorated name, a text
// object (its `data` member is no valid template argument of its own).
// `after` says, for a collecting tool, whether the call reached a routine;
// `stack` is the host's stack pointer for both lines, `binding` the time
// the row spent binding just before, for the first.
template <typename Result, unsigned char& family_switch, const auto& name, typename... Words>
[[gnu::always_inline]] inline Result CallTraced(void* address, TracePoint after, std::uintptr_t stack,
                                                std::uint64_t binding, Words... words) {
  using Target = Result (*)(Words...);
  TraceCall(family_switch, name.data, TracePoint::before, stack, binding);
  if constexpr (std::is_void_v<Result>) {
    if (address != nullptr) reinterpret_cast<Target>(address)(words...);
    TraceCall(family_switch, name.data, after, stack);
  } else {
    Result result{};
    if (address != nullptr) result = reinterpret_cast<Target>(address)(words...);
    TraceCall(family_switch, name.data, after, stack);
    return result;
  }
}

// The host's stack pointer as it called the export, from inside the
// function that the export's frame jumped to with the stack as the host
// left it: the same for every export called from one place, lower for a
// call nested inside.  clang for Win64 offsets its frame pointer into the
// frame, so there it is the return address's own address, plus its word.
#if defined(__clang__) && defined(_WIN32)
extern "C" void* _AddressOfReturnAddress(void);
#  define KELBRIDGE_CALLERS_STACK() (reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress()) + 8)
#else
#  define KELBRIDGE_CALLERS_STACK() reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa())
#endif

// A call that found its switch on before the call: an unbound row is
// resolved first, so that its reports come before the Enter line, and the
// time that took goes to the tool apart from the routine's.  A bound slot
// never changes, so its target is read once here.  `callers_stack` is
// KELBRIDGE_CALLERS_STACK() of the function the frame jumped to.
template <typename Result, EntrySlot& entry, unsigned char& family_switch, const auto& name, typename... Words>
[[gnu::always_inline]] inline Result ForwardTraced(std::uintptr_t callers_stack, Words... words) {
  void* target = entry.Target();
  std::uint64_t binding = 0;
  TracePoint after = TracePoint::after;
  if (target == nullptr) {
    const std::uint64_t begun = platform::MonotonicNanoseconds();
    target = ResolveEntry(entry);
    binding = platform::MonotonicNanoseconds() - begun;
    if (target == nullptr) {
      after = entry.library->handle.load(std::memory_order_acquire) == nullptr ? TracePoint::after_no_library
                                                                                : TracePoint::after_no_routine;
    }
  }
  return CallTraced<Result, family_switch, name>(target, after, callers_stack, binding, words...);
}

}  // namespace kelbridge
