// Expands a traced export table into entry slots and forwarders: each row
// becomes an exported function with its own number of words that runs the
// forwarding frame under the family's switch.
#pragma once

#include "kelbridge/binding/forwarding.h"
#include "kelbridge/exports/names.h"
#include "kelbridge/exports/declarations.h"

#define KELBRIDGE_PARAM(i) kelbridge_word w##i
#define KELBRIDGE_ARG(i) w##i

#define KELBRIDGE_TRACED_ROW(name, words, result, message, family_switch)                 \
  namespace kelbridge::exports {                                                          \
  namespace {                                                                             \
  KELBRIDGE_DEFINE_ENTRY(name##_entry, name, words, VEK, message)                         \
  }                                                                                       \
  }                                                                                       \
  extern "C" kelbridge_##result name(KELBRIDGE_SEQ_##words(KELBRIDGE_PARAM, void)) {      \
    return ::kelbridge::Forward<kelbridge_##result, ::kelbridge::exports::name##_entry,   \
                                family_switch, ::kelbridge::exports::name##_decorated.data>( \
        KELBRIDGE_SEQ_##words(KELBRIDGE_ARG, ));                                          \
  }
