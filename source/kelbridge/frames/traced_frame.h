// Assembler macros of the traced forwarding frame (included by .S files
// only), one frame per row: KELBRIDGE_TRACED_FRAME name, words, switch.
//
// Hot path, a call with its switch off: test the switch, call through the
// entry's slot with the words in place (the register words untouched, the
// stack words copied below the frame), test the switch again and return,
// the result still in rax or xmm0.  Nothing is saved: no register is
// needed across the call.  The slot is never empty: unbound, it holds the
// row's stub (tail_transfer.h), which resolves the row inside the call and
// goes on to the target, or returns 0 and +0.0.
//
// Cold paths, each a jump with the host's words and stack as they came:
//   switch on before   -> kelbridge_traced_<name>, the traced call (C++),
//                         which resolves an unbound row first;
//   switch on after    -> kelbridge_trace_exit_keep, which writes the Exit
//                         line through kelbridge_exit_<name> (in r11) and
//                         keeps rax and xmm0.
// The C++ side (exports/rows.cpp) defines those and the entry slot
// kelbridge_entry_<name>.

    .intel_syntax noprefix
    .text

// The frame's first two instructions on both ABIs: the switch test,
// leaving by a jump to the traced call with the host's words in place.
// Sets kelbridge_stack_words, the words beyond the ABI's `register_words`
// that travel on the stack.
.macro KELBRIDGE_TRACED_TESTS name, words, switch, register_words
    cmp byte ptr [rip + \switch], 0
    jne kelbridge_traced_\name
    .if \words > \register_words
      .set kelbridge_stack_words, \words - \register_words
    .else
      .set kelbridge_stack_words, 0
    .endif
.endm

#if defined(_WIN64)
// Win64: four words in registers, the rest above the host's home area.
// The frame is the target's home area and the copied stack words, rounded
// so that rsp is 16-byte aligned at the call; the copy moves two words at
// a time through xmm4, which is volatile and carries no argument here.
.macro KELBRIDGE_TRACED_FRAME name, words, switch
    .globl \name
    .def \name; .scl 2; .type 32; .endef
    .p2align 4
\name:
    .seh_proc \name
    KELBRIDGE_TRACED_TESTS \name, \words, \switch, 4
    .set kelbridge_frame, 32 + 8 * kelbridge_stack_words + 8 * (1 - kelbridge_stack_words % 2)
    sub rsp, kelbridge_frame
    .seh_stackalloc kelbridge_frame
    .seh_endprologue
    .set kelbridge_word, 0
    .rept kelbridge_stack_words / 2
      movups xmm4, xmmword ptr [rsp + kelbridge_frame + 40 + 8 * kelbridge_word]
      movups xmmword ptr [rsp + 32 + 8 * kelbridge_word], xmm4
      .set kelbridge_word, kelbridge_word + 2
    .endr
    .if kelbridge_stack_words % 2
      mov r10, qword ptr [rsp + kelbridge_frame + 40 + 8 * kelbridge_word]
      mov qword ptr [rsp + 32 + 8 * kelbridge_word], r10
    .endif
    call qword ptr [rip + kelbridge_entry_\name]
    cmp byte ptr [rip + \switch], 0
    jne 1f
    add rsp, kelbridge_frame
    ret
1:  lea r11, [rip + kelbridge_exit_\name]
    call kelbridge_trace_exit_keep
    add rsp, kelbridge_frame
    ret
    .seh_endproc
.endm
#else
// System V: six words in registers, the rest on the host's stack above the
// return address.  Each stack word is pushed again below, the last first,
// so that one offset reaches every next one; a pad keeps rsp 16-byte
// aligned at the call.
.macro KELBRIDGE_TRACED_FRAME name, words, switch
    .globl \name
    .type \name, @function
    .p2align 4
\name:
    .cfi_startproc
    KELBRIDGE_TRACED_TESTS \name, \words, \switch, 6
    .set kelbridge_pad, 8 * (1 - kelbridge_stack_words % 2)
    .if kelbridge_pad
      sub rsp, 8
      .cfi_adjust_cfa_offset 8
    .endif
    .rept kelbridge_stack_words
      push qword ptr [rsp + kelbridge_pad + 8 * kelbridge_stack_words]
      .cfi_adjust_cfa_offset 8
    .endr
    call qword ptr [rip + kelbridge_entry_\name]
    add rsp, kelbridge_pad + 8 * kelbridge_stack_words
    .cfi_adjust_cfa_offset -(kelbridge_pad + 8 * kelbridge_stack_words)
    cmp byte ptr [rip + \switch], 0
    jne 1f
    ret
1:  lea r11, [rip + kelbridge_exit_\name]
    jmp kelbridge_trace_exit_keep
    .cfi_endproc
    .size \name, . - \name
.endm
    .section .note.GNU-stack, "", @progbits
    .text
#endif
