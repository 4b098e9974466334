// A C++17 host of the installed header: every prototype has exactly the
// words and the result of its row in the golden table, and every routine
// links against the installed library.
#include <kelbridge.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace {

template <std::size_t>
using Word = kelbridge_word;

template <typename Result, typename Indices>
struct Routine;
template <typename Result, std::size_t... I>
struct Routine<Result, std::index_sequence<I...>> {
  using type = Result(Word<I>...);
};

using tail_floating = double;
using tail_none = void;
using integer = int64_t;
using floating = double;
using none = void;

using Any = void (*)();

#define GOLDEN(name, decorated, words, bytes, family, result, text)                              \
  static_assert(std::is_same_v<decltype(name), Routine<result, std::make_index_sequence<words>>::type>, \
                #name " is not declared with its row's words and result");
#define GOLDEN_HOOK(name) static_assert(std::is_same_v<decltype(name), void()>, #name " is not void(void)");
#include "exports.inc"
#undef GOLDEN
#undef GOLDEN_HOOK

#define GOLDEN(name, decorated, words, bytes, family, result, text) reinterpret_cast<Any>(&name),
#define GOLDEN_HOOK(name) reinterpret_cast<Any>(&name),
const Any routines[] = {
#include "exports.inc"
};
#undef GOLDEN
#undef GOLDEN_HOOK

}  // namespace

int main() {
  for (Any routine : routines) {
    if (routine == nullptr) return 1;
  }
  return 0;
}
