// The golden table of the export rows, as the tests' oracle.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace golden {

enum class Family { BLAS, SPARSE, VEK, GETSET };
enum class Kind { integer, floating, none, tail_floating, tail_none };

struct Row {
  std::string name;
  std::string decorated;
  int words;
  Family family;
  Kind kind;
  std::string failure;
};

inline const std::vector<Row>& Rows() {
#define GOLDEN(export, decorated, words, bytes, family, result, failure) \
  {#export, decorated, words, Family::family, Kind::result, failure},
#define GOLDEN_HOOK(export)
  static const std::vector<Row> rows{
#include "../golden/exports.inc"
  };
#undef GOLDEN
#undef GOLDEN_HOOK
  return rows;
}

// The breakpoint hook's export name.
inline const std::string& HookName() {
#define GOLDEN(export, decorated, words, bytes, family, result, failure)
#define GOLDEN_HOOK(export) #export
  static const std::string name =
#include "../golden/exports.inc"
      ;
#undef GOLDEN
#undef GOLDEN_HOOK
  return name;
}

// The library a family's rows forward to.
inline std::string File(Family family) {
  switch (family) {
    case Family::BLAS: return "vekblas.dll";
    case Family::SPARSE: return "NVQuandel.dll";
    case Family::VEK:
    case Family::GETSET: return "zevek.dll";
  }
  return "";
}

// How many rows forward to `file`.
inline int RowsFor(const std::string& file) {
  int rows = 0;
  for (const Row& row : Rows()) rows += File(row.family) == file;
  return rows;
}

inline const Row& Find(const std::string& name) {
  for (const Row& row : Rows()) {
    if (row.name == name) return row;
  }
  throw std::invalid_argument(name);
}

// The line the scenario host writes for a call that reached the fake
// routine with every word, after mapping `map` ("none" when bound).
inline std::string CallLine(const Row& row, const std::string& map, const std::string& integer,
                            const std::string& floating) {
  std::string line = row.name + ": map " + map + ", words ok";
  switch (row.kind) {
    case Kind::integer:
    case Kind::tail_none: return line + ", result " + integer;
    case Kind::floating:
    case Kind::tail_floating: return line + ", result " + floating;
    case Kind::none: return line;
  }
  return line;
}

}  // namespace golden
