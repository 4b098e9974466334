// The cold path shared by every entry's stub: entered by a jump from the
// stub of an unbound entry, with the caller's return address on top of
// the stack (the host's, through a tail thunk; a traced frame's, through
// its call), the argument words in place and the entry slot in r11.  It
// saves the argument registers, resolves, restores them and jumps to the
// target as a bound slot would have; if the row stays unbound it returns
// 0 in rax and +0.0 in xmm0.  Words beyond the registers stay on the
// caller's stack untouched.

    .intel_syntax noprefix
    .text

#if defined(_WIN64)
    .globl kelbridge_tail_resolve
    .def kelbridge_tail_resolve; .scl 2; .type 32; .endef
    .p2align 4
kelbridge_tail_resolve:
    .seh_proc kelbridge_tail_resolve
    // The four register words go to the home area that the host reserved
    // above its return address for exactly this purpose.
    mov qword ptr [rsp + 8], rcx
    mov qword ptr [rsp + 16], rdx
    mov qword ptr [rsp + 24], r8
    mov qword ptr [rsp + 32], r9
    sub rsp, 40                      // shadow space for our callee, and 16-byte alignment
    .seh_stackalloc 40
    .seh_endprologue
    mov rcx, r11
    call kelbridge_resolve_entry
    test rax, rax
    jz 1f
    mov rcx, qword ptr [rsp + 48]
    mov rdx, qword ptr [rsp + 56]
    mov r8, qword ptr [rsp + 64]
    mov r9, qword ptr [rsp + 72]
    add rsp, 40
    // REX-prefixed register jump: the epilogue form the unwinder accepts.
    rex64 jmp rax
1:  xor eax, eax
    xorps xmm0, xmm0
    add rsp, 40
    ret
    .seh_endproc
#else
    .globl kelbridge_tail_resolve
    .hidden kelbridge_tail_resolve
    .type kelbridge_tail_resolve, @function
    .p2align 4
kelbridge_tail_resolve:
    .cfi_startproc
    push rdi
    .cfi_adjust_cfa_offset 8
    push rsi
    .cfi_adjust_cfa_offset 8
    push rdx
    .cfi_adjust_cfa_offset 8
    push rcx
    .cfi_adjust_cfa_offset 8
    push r8
    .cfi_adjust_cfa_offset 8
    push r9
    .cfi_adjust_cfa_offset 8
    sub rsp, 8                       // 16-byte alignment at the call: dlopen needs it
    .cfi_adjust_cfa_offset 8
    mov rdi, r11
    call kelbridge_resolve_entry
    add rsp, 8
    .cfi_adjust_cfa_offset -8
    pop r9
    .cfi_adjust_cfa_offset -8
    pop r8
    .cfi_adjust_cfa_offset -8
    pop rcx
    .cfi_adjust_cfa_offset -8
    pop rdx
    .cfi_adjust_cfa_offset -8
    pop rsi
    .cfi_adjust_cfa_offset -8
    pop rdi
    .cfi_adjust_cfa_offset -8
    test rax, rax
    jz 1f
    jmp rax
1:  xor eax, eax
    pxor xmm0, xmm0
    ret
    .cfi_endproc
    .size kelbridge_tail_resolve, . - kelbridge_tail_resolve
    .section .note.GNU-stack, "", @progbits
#endif
