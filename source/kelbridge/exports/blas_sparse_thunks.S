// One tail-transfer thunk per row of the BLAS and sparse-matrix table.
#include "kelbridge/binding/tail_transfer.h"

#define KELBRIDGE_TAIL_ROW(name, library, words, result, message) KELBRIDGE_TAIL_THUNK name
#include "kelbridge/exports/blas_sparse.inc"
