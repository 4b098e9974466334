// The release note (release_note.h): the version the build configured,
// in the image itself, read-only and never referenced by code.
#include "kelbridge/release_note.h"
#include "kelbridge/version.h"

    .section .note.kelbridge.release, "a", @note
    .p2align 2
    .long 1f - 0f                       // the note's name size
    .long 3f - 2f                       // the descriptor's size
    .long KELBRIDGE_RELEASE_NOTE_TYPE
0:  .asciz KELBRIDGE_RELEASE_NOTE_NAME
1:  .p2align 2
2:  .asciz KELBRIDGE_VERSION
3:  .p2align 2
    .section .note.GNU-stack, "", @progbits
