/* kelbridge: the routines of kelbridge.dll (libkelbridge.so on Linux).
 *
 * Every argument is one word, an address or an integer as wide as an
 * address, handed to the target routine unchanged; the BLAS routines take
 * the addresses of their values and arrays, in the standard's order.  A
 * routine whose library or entry point cannot be found reports on standard
 * error, calls nothing and returns 0.  Usable from C and C++. */
#ifndef KELBRIDGE_H
#define KELBRIDGE_H

#include <stdint.h>

#if defined(_WIN32) && !defined(KELBRIDGE_BUILDING)
/* A Windows host sees this form, which lets the compiler call straight through the import table
   entry. While the bridge itself is built for Windows, the last branch applies and the macro is
   empty, because a module must not mark as imported the routines it defines. */
#  define KELBRIDGE_API __declspec(dllimport)
#elif defined(KELBRIDGE_BUILDING) && !defined(_WIN32)
/* On ELF platforms this keeps the routines exported even when the module is compiled with hidden
   visibility as its default. A Linux host that does not define KELBRIDGE_BUILDING gets the empty
   form and links against the plain names. */
#  define KELBRIDGE_API __attribute__((visibility("default")))
#else
#  define KELBRIDGE_API
#endif

/* One argument word. */
typedef intptr_t kelbridge_word;
/* The result types of the integer and floating routines. */
typedef int64_t kelbridge_integer;
/* The two result types come back in different registers, an integer in rax and a double in xmm0. A
   caller that declares the wrong one still links, but reads a register the target never set as its
   result. */
typedef double kelbridge_floating;

#ifdef __cplusplus
extern "C" {
#endif

/* BLAS level 1 (vekblas.dll) and the sparse-matrix routine (NVQuandel.dll): handed over whole. */
KELBRIDGE_API double DDOT(kelbridge_word N, kelbridge_word DX, kelbridge_word INCX, kelbridge_word DY, kelbridge_word INCY);
/* Both arrays are written, so neither address may point to constant data. The arguments share one
   integer type, so the compiler cannot notice two of them exchanged. */
KELBRIDGE_API void DSWAP(kelbridge_word N, kelbridge_word DX, kelbridge_word INCX, kelbridge_word DY, kelbridge_word INCY);
/* DA is the address of the scale factor, not the factor. A double passed by value would be
   converted silently to an integer by this prototype, so 2.0 would arrive as address 2. */
KELBRIDGE_API void DSCAL(kelbridge_word N, kelbridge_word DA, kelbridge_word DX, kelbridge_word INCX);
/* The +0.0 returned when the routine cannot be found looks the same as the sum of an array of
   zeros. The line on standard error is what tells the two apart. */
KELBRIDGE_API double DASUM(kelbridge_word N, kelbridge_word DX, kelbridge_word INCX);
/* DA comes before the arrays here as in DSCAL, again as an address. DY is both read and written,
   while DX is only read. */
KELBRIDGE_API void DAXPY(kelbridge_word N, kelbridge_word DA, kelbridge_word DX, kelbridge_word INCX, kelbridge_word DY, kelbridge_word INCY);
/* The parameter list matches DSWAP word for word, but here data flows one way, from DX to DY.
   Exchanging the two addresses compiles cleanly and overwrites the source. */
KELBRIDGE_API void DCOPY(kelbridge_word N, kelbridge_word DX, kelbridge_word INCX, kelbridge_word DY, kelbridge_word INCY);
/* Eight words exceed the argument registers of both ABIs. Win64 passes w5 to w8 on the stack,
   System V only w7 and w8. */
KELBRIDGE_API void MC21AL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8);

/* VEK routines (zevek.dll), traced under traceVekCalls. */
KELBRIDGE_API void DMDDSC(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11);
/* Five words leave one on the Win64 stack. The traced frame is then 32 + 8 + 0 = 40 bytes, which
   with the 8-byte return address makes 48, a multiple of 16, and the single word is copied through
   r10. */
KELBRIDGE_API void DMDIDX(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5);
/* Two stack words on Win64 need padding: 32 + 16 + 8 = 56 bytes. One 16-byte move copies both,
   from rsp + 96 to rsp + 32. */
KELBRIDGE_API void DMDLGR(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6);
/* With seven stack words on Win64 the copy takes three paired moves and one single move, in a
   frame of 32 + 56 = 88 bytes. System V pushes five words and needs no pad. */
KELBRIDGE_API void DMDPLY(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11);
KELBRIDGE_API void DMDVAL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13);
KELBRIDGE_API void FSBMDL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5);
/* The result stays in rax through the second switch test, since a compare changes only flags. Any
   step added to the frame after the call has to leave rax and xmm0 alone in the same way. */
KELBRIDGE_API int64_t VEKFIL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5);
KELBRIDGE_API void VEKGRP(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13);
/* Three words fit in registers on both ABIs, so nothing is copied. The Win64 frame still takes 40
   bytes, 32 for the target's home area and 8 for alignment. */
KELBRIDGE_API void VEKLUN(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
/* The result travels in xmm0. The Win64 stack copy uses xmm4 and runs before the call, so it
   cannot disturb a floating result. */
KELBRIDGE_API double VEK_ATOD(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API int64_t VEK_ATOI(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API void VEK_CHAR(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4);
KELBRIDGE_API void VEK_CHARANS(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6);
KELBRIDGE_API void VEK_CLOSE(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4);
/* The explicit void matters to C callers: before C23, empty parentheses would declare a routine
   with unchecked arguments. */
KELBRIDGE_API void VEK_CLRSCRN(void);
KELBRIDGE_API void VEK_COUNTNAME(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9);
/* Of the 31 words, 27 are on the stack under Win64, giving a frame of 32 + 216 = 248 bytes. Under
   System V it is 25 words, 200 bytes without a pad. */
KELBRIDGE_API void VEK_CXNFIL2(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14, kelbridge_word w15, kelbridge_word w16, kelbridge_word w17, kelbridge_word w18, kelbridge_word w19, kelbridge_word w20, kelbridge_word w21, kelbridge_word w22, kelbridge_word w23, kelbridge_word w24, kelbridge_word w25, kelbridge_word w26, kelbridge_word w27, kelbridge_word w28, kelbridge_word w29, kelbridge_word w30, kelbridge_word w31);
KELBRIDGE_API double VEK_DBLE(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API int64_t VEK_DMDINFO(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API void VEK_DMDJZINT(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13);
KELBRIDGE_API void VEK_DMDMSDJC(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7);
/* This is the longest argument list in the header. Win64 copies 48 stack words in 24 paired moves
   within 32 + 384 + 8 = 424 bytes; System V pushes 46 words after an 8-byte pad, 376 bytes in
   total. A wrong word count for its frame would leave the last arguments uncopied or copy
   unrelated host stack. */
KELBRIDGE_API void VEK_DMDMSDMD(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14, kelbridge_word w15, kelbridge_word w16, kelbridge_word w17, kelbridge_word w18, kelbridge_word w19, kelbridge_word w20, kelbridge_word w21, kelbridge_word w22, kelbridge_word w23, kelbridge_word w24, kelbridge_word w25, kelbridge_word w26, kelbridge_word w27, kelbridge_word w28, kelbridge_word w29, kelbridge_word w30, kelbridge_word w31, kelbridge_word w32, kelbridge_word w33, kelbridge_word w34, kelbridge_word w35, kelbridge_word w36, kelbridge_word w37, kelbridge_word w38, kelbridge_word w39, kelbridge_word w40, kelbridge_word w41, kelbridge_word w42, kelbridge_word w43, kelbridge_word w44, kelbridge_word w45, kelbridge_word w46, kelbridge_word w47, kelbridge_word w48, kelbridge_word w49, kelbridge_word w50, kelbridge_word w51, kelbridge_word w52);
KELBRIDGE_API void VEK_DMDPAR(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4);
KELBRIDGE_API void VEK_ELEMENT(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11);
/* Seven is the smallest count that puts a word on the System V stack. It lies at rsp + 8, just
   above the return address, and is pushed once with no pad. */
KELBRIDGE_API void VEK_EXTRACT(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7);
KELBRIDGE_API void VEK_GETKEYW(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5);
KELBRIDGE_API void VEK_GROUP(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13);
/* Loading the bridge does not call this, as the module's entry routine does nothing. A host that
   needs the call has to make it itself. */
KELBRIDGE_API void VEK_INIT(void);
/* This count shows how one offset serves every push on System V. After the 8-byte pad, w8 is at
   rsp + 24; pushing it lowers rsp by 8, so the same offset now reaches w7. */
KELBRIDGE_API void VEK_INQMDL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8);
KELBRIDGE_API void VEK_INQUIRE(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13);
KELBRIDGE_API int64_t VEK_INT(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API int64_t VEK_INTANS(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
/* A caller that tests this result for nonzero takes an unresolved routine as a plain no, because
   the fallback result is 0. */
KELBRIDGE_API int64_t VEK_ISDIGIT(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API int64_t VEK_ISLETTER(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API void VEK_JUD(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14, kelbridge_word w15, kelbridge_word w16, kelbridge_word w17, kelbridge_word w18, kelbridge_word w19, kelbridge_word w20, kelbridge_word w21, kelbridge_word w22, kelbridge_word w23, kelbridge_word w24);
KELBRIDGE_API void VEK_KEYWORD(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14, kelbridge_word w15, kelbridge_word w16);
KELBRIDGE_API void VEK_LASTKEYW(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5);
KELBRIDGE_API void VEK_LOWER(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4);
KELBRIDGE_API void VEK_LTRIM(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4);
KELBRIDGE_API void VEK_MCDFIL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14, kelbridge_word w15, kelbridge_word w16, kelbridge_word w17, kelbridge_word w18, kelbridge_word w19, kelbridge_word w20, kelbridge_word w21, kelbridge_word w22, kelbridge_word w23, kelbridge_word w24, kelbridge_word w25, kelbridge_word w26, kelbridge_word w27, kelbridge_word w28, kelbridge_word w29, kelbridge_word w30, kelbridge_word w31);
KELBRIDGE_API void VEK_MPDFIL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14, kelbridge_word w15, kelbridge_word w16, kelbridge_word w17, kelbridge_word w18, kelbridge_word w19, kelbridge_word w20, kelbridge_word w21, kelbridge_word w22, kelbridge_word w23, kelbridge_word w24, kelbridge_word w25, kelbridge_word w26, kelbridge_word w27);
KELBRIDGE_API void VEK_MSDFIL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14);
/* Forty words leave 36 on the Win64 stack, for a frame of 32 + 288 + 8 = 328 bytes. System V
   pushes 34 words below a pad, 280 bytes. */
KELBRIDGE_API void VEK_MVDFIL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14, kelbridge_word w15, kelbridge_word w16, kelbridge_word w17, kelbridge_word w18, kelbridge_word w19, kelbridge_word w20, kelbridge_word w21, kelbridge_word w22, kelbridge_word w23, kelbridge_word w24, kelbridge_word w25, kelbridge_word w26, kelbridge_word w27, kelbridge_word w28, kelbridge_word w29, kelbridge_word w30, kelbridge_word w31, kelbridge_word w32, kelbridge_word w33, kelbridge_word w34, kelbridge_word w35, kelbridge_word w36, kelbridge_word w37, kelbridge_word w38, kelbridge_word w39, kelbridge_word w40);
KELBRIDGE_API int64_t VEK_NEXTB(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
KELBRIDGE_API int64_t VEK_NEXTC(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
KELBRIDGE_API void VEK_OPEN(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10);
KELBRIDGE_API void VEK_PAGE(kelbridge_word w1);
KELBRIDGE_API void VEK_PARSEBF(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13);
KELBRIDGE_API void VEK_PARSEDB(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12);
/* The switch is tested again when the target returns. If a tool sets it while the call is running,
   the trace shows an Exit line without a matching Enter line. */
KELBRIDGE_API void VEK_PAUSE(void);
KELBRIDGE_API void VEK_PPDFIL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12);
KELBRIDGE_API int64_t VEK_QINDEX(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4);
KELBRIDGE_API void VEK_RDPAREN(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9);
KELBRIDGE_API void VEK_READNAME(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12);
KELBRIDGE_API void VEK_RTOINIT(void);
KELBRIDGE_API void VEK_SETINT(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
KELBRIDGE_API void VEK_SPSCHK(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11);
/* Zero is ambiguous here: it may be the target's own answer or the result of a routine that could
   not be found. */
KELBRIDGE_API int64_t VEK_STRLEN(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API int64_t VEK_STRLENB(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API void VEK_UPPER(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4);
KELBRIDGE_API void VEK_USRVEKINIT(void);
KELBRIDGE_API void VEK_VERSION(kelbridge_word w1, kelbridge_word w2);
KELBRIDGE_API void VEK_WRITE(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5);

/* VEK get and set routines (zevek.dll), traced under traceGetSetCalls. */
KELBRIDGE_API void VEK_GETOPTBSM(kelbridge_word w1, kelbridge_word w2);
/* If the routine cannot be found, nothing is called, so storage whose addresses were passed keeps
   its old contents. With no result to check, a caller should give such storage a known value
   first. */
KELBRIDGE_API void VEK_GETOPTUSR(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5);
/* The word count equals that of VEK_GETOPTUSR, as it does for the other get and set pairs below.
   Calling one in place of the other therefore compiles without complaint. */
KELBRIDGE_API void VEK_SETOPTUSR(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5);
KELBRIDGE_API void VEK_GETVEKMOD(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7);
KELBRIDGE_API void VEK_SETVEKMOD(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7);
KELBRIDGE_API void VEK_GETOPTFIL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
KELBRIDGE_API void VEK_SETOPTFIL(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
KELBRIDGE_API void VEK_GETOPTPBS(kelbridge_word w1);
KELBRIDGE_API void VEK_SETOPTPBS(kelbridge_word w1);
KELBRIDGE_API void VEK_GETVEKSQI(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
KELBRIDGE_API void VEK_SETVEKSQI(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
KELBRIDGE_API void VEK_GETOPTPM6(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
KELBRIDGE_API void VEK_SETOPTPM6(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3);
KELBRIDGE_API void VEK_GETOPTUIO(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4);
KELBRIDGE_API void VEK_SETOPTUIO(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4);
KELBRIDGE_API void VEK_GETVEKOB1(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7);
KELBRIDGE_API void VEK_SETVEKOB1(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7);
KELBRIDGE_API void VEK_GETVEKEXE(kelbridge_word w1);
KELBRIDGE_API void VEK_SETVEKEXE(kelbridge_word w1);
KELBRIDGE_API void VEK_GETOPTLUN(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14);
/* Fourteen words give a Win64 frame of 32 + 80 + 8 = 120 bytes and, on System V, eight pushes plus
   the pad, 72 bytes. Changing the count here calls for the same change in VEK_GETOPTLUN if the
   pair is to stay matched, and in the words given to the frame. */
KELBRIDGE_API void VEK_SETOPTLUN(kelbridge_word w1, kelbridge_word w2, kelbridge_word w3, kelbridge_word w4, kelbridge_word w5, kelbridge_word w6, kelbridge_word w7, kelbridge_word w8, kelbridge_word w9, kelbridge_word w10, kelbridge_word w11, kelbridge_word w12, kelbridge_word w13, kelbridge_word w14);

/* The debugger breakpoint hook: traps when breakOnExitCockup is set. */
KELBRIDGE_API void VEK_EXITCOCKUP(void);

#ifdef __cplusplus
}
#endif

#endif /* KELBRIDGE_H */
