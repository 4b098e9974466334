// The cold path of a traced frame whose switch was found on after the
// call: writes the Exit line through the row's function in r11 and keeps
// the target's result, in rax or xmm0, for the host.

    .intel_syntax noprefix
    .text

#if defined(_WIN64)
    .globl kelbridge_trace_exit_keep
    .def kelbridge_trace_exit_keep; .scl 2; .type 32; .endef
    .p2align 4
// Called from inside the frame, with rsp 16-byte aligned before the call.
kelbridge_trace_exit_keep:
    .seh_proc kelbridge_trace_exit_keep
    sub rsp, 56                      // home area, xmm0, rax; aligned at the call
    .seh_stackalloc 56
    .seh_endprologue
    movups xmmword ptr [rsp + 32], xmm0
    mov qword ptr [rsp + 48], rax
    call r11
    mov rax, qword ptr [rsp + 48]
    movups xmm0, xmmword ptr [rsp + 32]
    add rsp, 56
    ret
    .seh_endproc
#else
    .globl kelbridge_trace_exit_keep
    .hidden kelbridge_trace_exit_keep
    .type kelbridge_trace_exit_keep, @function
    .p2align 4
// Entered by a jump once the frame is gone: it returns to the host itself.
kelbridge_trace_exit_keep:
    .cfi_startproc
    sub rsp, 40                      // xmm0, rax; aligned at the call
    .cfi_adjust_cfa_offset 40
    movups xmmword ptr [rsp], xmm0
    mov qword ptr [rsp + 16], rax
    call r11
    mov rax, qword ptr [rsp + 16]
    movups xmm0, xmmword ptr [rsp]
    add rsp, 40
    .cfi_adjust_cfa_offset -40
    ret
    .cfi_endproc
    .size kelbridge_trace_exit_keep, . - kelbridge_trace_exit_keep
    .section .note.GNU-stack, "", @progbits
#endif
