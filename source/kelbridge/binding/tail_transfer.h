// Assembler macro of a tail-transfer thunk (included by .S files only).
//
// Hot path: load the entry's cached address, test it, jump to it; the
// thunk keeps no frame, so the target returns straight to the host with
// whatever it returns.  Cold path: hand the slot to kelbridge_tail_resolve
// in r11, a scratch register that carries no argument in either ABI.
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
    mov rax, qword ptr [rip + kelbridge_entry_\name]
    test rax, rax
    jz 1f
    jmp rax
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
    mov rax, qword ptr [rip + kelbridge_entry_\name]
    test rax, rax
    jz 1f
    jmp rax
1:  lea r11, [rip + kelbridge_entry_\name]
    jmp kelbridge_tail_resolve
    .cfi_endproc
    .size \name, . - \name
.endm
    .section .note.GNU-stack, "", @progbits
    .text
#endif
