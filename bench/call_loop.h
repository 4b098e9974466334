// The calls that every benchmark of the bridge makes: `count` calls of a
// routine with a row's words and result, through a function pointer, and
// one row of each kind with the fake target routine it forwards to.  The
// words are read from memory and the result is stored, each call, so that
// the compiler keeps every call whole.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace bench {

using Word = std::uint64_t;

template <typename Result, std::size_t... I>
void CallLoop(void* routine, long count, std::index_sequence<I...>) {
  auto call = reinterpret_cast<Result (*)(decltype(Word{I})...)>(routine);
  volatile Word word[sizeof...(I) + 1] = {Word{I + 1}...};
  for (long i = 0; i < count; ++i) {
    if constexpr (std::is_void_v<Result>) {
      call(word[I]...);
    } else {
      volatile Result result = call(word[I]...);
      (void)result;
    }
  }
}

template <typename Result, std::size_t Words>
void Loop(void* routine, long count) {
  CallLoop<Result>(routine, count, std::make_index_sequence<Words>());
}

struct Row {
  const char* name;
  const char* library;  // the fake target library's file
  const char* target;   // its routine, by the name the fake dornquil maps to
  void (*loop)(void* routine, long count);
};

inline constexpr Row kRows[] = {
    {"DDOT", "vekblas.dll", "kbt_DDOT_20", Loop<double, 5>},
    {"VEK_STRLEN", "zevek.dll", "kbt_VEK_STRLEN_8", Loop<std::int64_t, 2>},
    {"VEK_ATOD", "zevek.dll", "kbt_VEK_ATOD_8", Loop<double, 2>},
    {"VEK_CHARANS", "zevek.dll", "kbt_VEK_CHARANS_24", Loop<void, 6>},
    {"VEK_DMDMSDMD", "zevek.dll", "kbt_VEK_DMDMSDMD_208", Loop<void, 52>},
};

}  // namespace bench
