// The entry slots of the tail-transfer rows.  Their thunks, in
// blas_sparse_thunks.S, find each slot by its C name.
#include "kelbridge/exports/names.h"

#define KELBRIDGE_TAIL_ROW(name, library, words, result, message) \
  extern "C" {                                                    \
  KELBRIDGE_DEFINE_ENTRY(kelbridge_entry_##name, name, words, library, message) \
  }

namespace kelbridge::exports {
#include "kelbridge/exports/blas_sparse.inc"
}  // namespace kelbridge::exports
