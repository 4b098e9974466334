// The switch description (switch_description.h): where each of the
// bridge's switches lies, written into the image itself so that a tool
// finds the switches through the image's headers in the host's memory,
// whatever the file on disk holds or lacks.  Each place is the switch's
// distance from the description's start, which the linker resolves: no
// relocation is left for the loader, and the description stays read-only.
#include "kelbridge/frames/switch_description.h"

#define KELBRIDGE_SWITCH(name, initial) .set kelbridge_switch_count, kelbridge_switch_count + 1;
    .set kelbridge_switch_count, 0
#include "kelbridge/frames/switches.inc"
#undef KELBRIDGE_SWITCH

#if defined(_WIN64)
    .section .kelsw, "dr"
#else
    .section .note.kelbridge, "a", @note
    .p2align 2
    .long 1f - 0f                       // the note's name size
    .long kelbridge_description_end - kelbridge_description
    .long KELBRIDGE_DESCRIPTION_NOTE_TYPE
0:  .asciz KELBRIDGE_DESCRIPTION_NAME
1:  .p2align 2
#endif
kelbridge_description:
    .asciz KELBRIDGE_DESCRIPTION_NAME
    .org kelbridge_description + KELBRIDGE_DESCRIPTION_NAME_SIZE
    .long KELBRIDGE_DESCRIPTION_VERSION
    .long kelbridge_switch_count + 2    // the switches, the buffer's name and the count of lines dropped
    .long kelbridge_description_end - kelbridge_description
    .long KELBRIDGE_DESCRIPTION_ENTRY_SIZE
#define KELBRIDGE_SWITCH(name, initial)                                       \
  2: .asciz #name;                                                            \
    .org 2b + KELBRIDGE_DESCRIPTION_SWITCH_NAME_SIZE;                         \
    .long name - kelbridge_description;                                       \
    .long 1;                                                                  \
    .set kelbridge_switch_count, kelbridge_switch_count + 1;
#include "kelbridge/frames/switches.inc"
    2: .asciz KELBRIDGE_BUFFER_NAME
    .org 2b + KELBRIDGE_DESCRIPTION_SWITCH_NAME_SIZE
    .long traceBufferName - kelbridge_description
    .long KELBRIDGE_BUFFER_NAME_SIZE
    2: .asciz KELBRIDGE_DROPPED_NAME
    .org 2b + KELBRIDGE_DESCRIPTION_SWITCH_NAME_SIZE
    .long traceLinesDropped - kelbridge_description
    .long KELBRIDGE_DROPPED_SIZE
kelbridge_description_end:
#if !defined(_WIN64)
    .p2align 2
    .section .note.GNU-stack, "", @progbits
#endif
