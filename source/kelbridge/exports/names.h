// Compile-time texts of the export tables: each row's decorated entry name
// is derived from its export name and word count, and its failure message
// from that name and the library's file name, unless the row has its own.
#pragma once

#include <cstddef>

#include "kelbridge/binding/binding.h"

namespace kelbridge::exports {

// A zero-terminated text built at compile time; `data` is what the slots
// point at.
template <std::size_t N>
struct Text {
  char data[N] = {};

  constexpr Text() = default;
  constexpr Text(const char (&text)[N]) {  // NOLINT: implicit from literals on purpose
    for (std::size_t i = 0; i < N; ++i) data[i] = text[i];
  }
  constexpr bool operator==(const Text&) const = default;
};

template <std::size_t A, std::size_t B>
constexpr Text<A + B - 1> operator+(const Text<A>& a, const Text<B>& b) {
  Text<A + B - 1> joined;
  for (std::size_t i = 0; i + 1 < A; ++i) joined.data[i] = a.data[i];
  for (std::size_t i = 0; i < B; ++i) joined.data[A - 1 + i] = b.data[i];
  return joined;
}

constexpr std::size_t DecimalDigits(unsigned value) { return value < 10 ? 1 : 1 + DecimalDigits(value / 10); }

template <unsigned Value>
constexpr Text<DecimalDigits(Value) + 1> Decimal() {
  Text<DecimalDigits(Value) + 1> text;
  unsigned rest = Value;
  for (std::size_t i = DecimalDigits(Value); i-- > 0; rest /= 10) text.data[i] = static_cast<char>('0' + rest % 10);
  return text;
}

// "_", the export name, "@", and four times the word count.
template <unsigned Words, std::size_t N>
constexpr auto Decorate(const char (&export_name)[N]) {
  return Text("_") + Text(export_name) + Text("@") + Decimal<4 * Words>();
}

static_assert(Decorate<4>("VEK_UPPER") == Text("_VEK_UPPER@16"));
static_assert(Decorate<0>("VEK_PAUSE") == Text("_VEK_PAUSE@0"));
static_assert(Decorate<52>("VEK_DMDMSDMD") == Text("_VEK_DMDMSDMD@208"));

// A row's own text where it has one (a non-empty literal), else
// "Failed to load <decorated> (<file>)".
template <std::size_t D, std::size_t F, std::size_t M>
constexpr auto FailureText(const Text<D>& decorated, const Text<F>& file, const char (&own)[M]) {
  if constexpr (M > 1) {
    return Text(own);
  } else {
    return Text("Failed to load ") + decorated + Text(" (") + file + Text(")");
  }
}

static_assert(FailureText(Text("_DDOT@20"), Text("vekblas.dll"), "") ==
              Text("Failed to load _DDOT@20 (vekblas.dll)"));

// The three target libraries, named by the tables' library column.
inline constexpr Text VEK_file("zevek.dll");
inline constexpr Text BLAS_file("vekblas.dll");
inline constexpr Text SPARSE_file("NVQuandel.dll");
extern LibrarySlot VEK_library;
extern LibrarySlot BLAS_library;
extern LibrarySlot SPARSE_library;

}  // namespace kelbridge::exports

// Defines one row's entry slot, named `slot`, with its texts beside it;
// it starts out holding `stub`.
#define KELBRIDGE_DEFINE_ENTRY(slot, name, words, library, message, stub)                      \
  constexpr auto name##_decorated = ::kelbridge::exports::Decorate<words>(#name);              \
  constexpr auto name##_failure =                                                              \
      ::kelbridge::exports::FailureText(name##_decorated, ::kelbridge::exports::library##_file, \
                                        message);                                              \
  constinit ::kelbridge::EntrySlot slot(name##_decorated.data,                                 \
                                        ::kelbridge::exports::library##_library,               \
                                        name##_failure.data, stub);
