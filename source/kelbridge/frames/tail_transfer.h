// Assembler macro of a tail-transfer thunk (included by .S files only).
//
// Hot path: test the entry's cached address in memory and jump through
// it; the thunk keeps no frame, so the target returns straight to the host
// with whatever it returns.  Reading the slot twice is sound: once it
// holds an address it never changes, so the jump reads what the test saw.
// Cold path: hand the slot to kelbridge_tail_resolve in r11, a scratch
// register that carries no argument in either ABI.
// The thunk itself never touches the stack, so it needs no unwind data of
// its own on Win64 (a leaf) and only the default CFI on System V.

    .intel_syntax noprefix
    .text

#if defined(_WIN64)
.macro KELBRIDGE_TAIL_THUNK name
    .globl \name
    .def \name; .scl 2; .type 32; .endef
    .p2align 4
\name:
    cmp qword ptr [rip + kelbridge_entry_\name], 0
    je 1f
    jmp qword ptr [rip + kelbridge_entry_\name]
1:  lea r11, [rip + kelbridge_entry_\name]
    jmp kelbridge_tail_resolve
.endm
#else
.macro KELBRIDGE_TAIL_THUNK name
    .globl \name
    .type \name, @function
    .p2align 4
\name:
    .cfi_startproc
    cmp qword ptr [rip + kelbridge_entry_\name], 0
    je 1f
    jmp qword ptr [rip + kelbridge_entry_\name]
1:  lea r11, [rip + kelbridge_entry_\name]
    jmp kelbridge_tail_resolve
    .cfi_endproc
    .size \name, . - \name
.endm
    .section .note.GNU-stack, "", @progbits
    .text
#endif
