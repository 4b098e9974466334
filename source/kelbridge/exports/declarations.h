// The export table expanded into declarations of the exports, over the
// public header: each row's declaration here must agree with the public
// prototype of the same name, or the build stops at a conflicting
// declaration.
#pragma once

#include "kelbridge/kelbridge.h"

typedef void kelbridge_none;

#ifdef __cplusplus
extern "C" {
#endif

/* KELBRIDGE_SEQ_n(m, none): the argument lists of 0 words up to the
 * widest row's, generated from the export table. */
#include "kelbridge/word_lists.h"

#define KELBRIDGE_WORD_TYPE(i) kelbridge_word
#define KELBRIDGE_DECLARE(name, words, result) \
  KELBRIDGE_API kelbridge_##result name(KELBRIDGE_SEQ_##words(KELBRIDGE_WORD_TYPE, void));

#define KELBRIDGE_EXPORT(name, library, words, result, frame, failure) KELBRIDGE_DECLARE(name, words, result)
#include "kelbridge/exports/export_table.inc"
#undef KELBRIDGE_EXPORT

#ifdef __cplusplus
}
#endif

