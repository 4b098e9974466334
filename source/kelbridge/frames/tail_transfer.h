// Assembler macros of a tail-transfer thunk and of an entry's stub
// (included by .S files only).
//
// The thunk is one jump through the entry's slot, which is never empty:
// it holds the target routine once the row is bound, and the row's stub
// before.  The thunk keeps no frame, so the target returns straight to the
// host with whatever it returns, and the host's words are as it left them.
// It never touches the stack, so it needs no unwind data of its own on
// Win64 (a leaf) and only the default CFI on System V.
//
// The stub is what an unbound slot jumps or calls to: it hands its slot
// to kelbridge_tail_resolve in r11, a scratch register that carries no
// argument in either ABI, which resolves the row and goes on to the target
// with the words in place, or returns 0 and +0.0.  It serves the traced
// frames too, which call through the slot with their words in place.

    .intel_syntax noprefix
    .text

#if defined(_WIN64)
.macro KELBRIDGE_TAIL_THUNK name
    .globl \name
    .def \name; .scl 2; .type 32; .endef
    .p2align 4
\name:
    jmp qword ptr [rip + kelbridge_entry_\name]
.endm
.macro KELBRIDGE_ENTRY_STUB name
    .globl kelbridge_stub_\name
    .def kelbridge_stub_\name; .scl 2; .type 32; .endef
kelbridge_stub_\name:
    lea r11, [rip + kelbridge_entry_\name]
    jmp kelbridge_tail_resolve
.endm
#else
.macro KELBRIDGE_TAIL_THUNK name
    .globl \name
    .type \name, @function
    .p2align 4
\name:
    .cfi_startproc
    jmp qword ptr [rip + kelbridge_entry_\name]
    .cfi_endproc
    .size \name, . - \name
.endm
.macro KELBRIDGE_ENTRY_STUB name
    .globl kelbridge_stub_\name
    .hidden kelbridge_stub_\name
    .type kelbridge_stub_\name, @function
kelbridge_stub_\name:
    .cfi_startproc
    lea r11, [rip + kelbridge_entry_\name]
    jmp kelbridge_tail_resolve
    .cfi_endproc
    .size kelbridge_stub_\name, . - kelbridge_stub_\name
.endm
    .section .note.GNU-stack, "", @progbits
    .text
#endif
