// Expands a traced export table into entry slots and the cold paths of
// the forwarding frames; the frames themselves, the exported routines,
// are expanded from the same tables in traced_frames.S.
#pragma once

#include "kelbridge/binding/forwarding.h"
#include "kelbridge/exports/names.h"
#include "kelbridge/exports/declarations.h"

#define KELBRIDGE_PARAM(i) kelbridge_word w##i
#define KELBRIDGE_ARG(i) w##i

// The entry slot and the cold paths of a traced row, by the C names that
// its frame (traced_frames.S) jumps to; the export itself is the frame.
#define KELBRIDGE_TRACED_ROW(name, words, result, message, family_switch)                        \
  namespace kelbridge::exports {                                                                 \
  extern "C" {                                                                                   \
  KELBRIDGE_DEFINE_ENTRY(kelbridge_entry_##name, name, words, VEK, message)                      \
  [[gnu::cold]] kelbridge_##result kelbridge_unbound_##name(KELBRIDGE_SEQ_##words(KELBRIDGE_PARAM, void)) { \
    return ::kelbridge::ForwardUnbound<kelbridge_##result, kelbridge_entry_##name, family_switch,  \
                                       name##_decorated>(KELBRIDGE_SEQ_##words(KELBRIDGE_ARG, )); \
  }                                                                                              \
  [[gnu::cold]] kelbridge_##result kelbridge_traced_##name(KELBRIDGE_SEQ_##words(KELBRIDGE_PARAM, void)) { \
    return ::kelbridge::ForwardTraced<kelbridge_##result, kelbridge_entry_##name, family_switch,   \
                                      name##_decorated>(KELBRIDGE_SEQ_##words(KELBRIDGE_ARG, )); \
  }                                                                                              \
  [[gnu::cold]] void kelbridge_exit_##name() { ::kelbridge::WriteTraceLine(name##_decorated.data); } \
  }                                                                                              \
  }
