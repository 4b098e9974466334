/*
 * Defines the library slots that entry slots refer to, their texts joined at compile time.
 */
#include "kelbridge/exports/names.h"

namespace kelbridge::exports {

namespace {
constexpr auto VEK_failure = Text("Could not load library ") + VEK_file;
constexpr auto BLAS_failure = Text("Could not load library ") + BLAS_file;
constexpr auto SPARSE_failure = Text("Could not load library ") + SPARSE_file;
}  // namespace

// Constant initialization readies these before any dynamic initializer could call an export.
constinit LibrarySlot VEK_library(VEK_file.data, VEK_failure.data);
constinit LibrarySlot BLAS_library(BLAS_file.data, BLAS_failure.data);
constinit LibrarySlot SPARSE_library(SPARSE_file.data, SPARSE_failure.data);

}  // namespace kelbridge::exports
