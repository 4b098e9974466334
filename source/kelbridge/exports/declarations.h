// The export table expanded into declarations of the exports, over the
// public header: each row's declaration here must agree with the public
// prototype of the same name, or the build stops at a conflicting
// declaration.  Also the KELBRIDGE_SEQ_n helpers that the forwarders use.
#pragma once

#include "kelbridge/kelbridge.h"

typedef void kelbridge_none;

#ifdef __cplusplus
extern "C" {
#endif

/* KELBRIDGE_SEQ_n(m, none) expands to m(1), ..., m(n), or to `none` for
 * n = 0: the argument lists of 0 to 52 words. */
#define KELBRIDGE_SEQ_0(m, none) none
#define KELBRIDGE_SEQ_1(m, none) m(1)
#define KELBRIDGE_SEQ_2(m, none) KELBRIDGE_SEQ_1(m, none), m(2)
#define KELBRIDGE_SEQ_3(m, none) KELBRIDGE_SEQ_2(m, none), m(3)
#define KELBRIDGE_SEQ_4(m, none) KELBRIDGE_SEQ_3(m, none), m(4)
#define KELBRIDGE_SEQ_5(m, none) KELBRIDGE_SEQ_4(m, none), m(5)
#define KELBRIDGE_SEQ_6(m, none) KELBRIDGE_SEQ_5(m, none), m(6)
#define KELBRIDGE_SEQ_7(m, none) KELBRIDGE_SEQ_6(m, none), m(7)
#define KELBRIDGE_SEQ_8(m, none) KELBRIDGE_SEQ_7(m, none), m(8)
#define KELBRIDGE_SEQ_9(m, none) KELBRIDGE_SEQ_8(m, none), m(9)
#define KELBRIDGE_SEQ_10(m, none) KELBRIDGE_SEQ_9(m, none), m(10)
#define KELBRIDGE_SEQ_11(m, none) KELBRIDGE_SEQ_10(m, none), m(11)
#define KELBRIDGE_SEQ_12(m, none) KELBRIDGE_SEQ_11(m, none), m(12)
#define KELBRIDGE_SEQ_13(m, none) KELBRIDGE_SEQ_12(m, none), m(13)
#define KELBRIDGE_SEQ_14(m, none) KELBRIDGE_SEQ_13(m, none), m(14)
#define KELBRIDGE_SEQ_15(m, none) KELBRIDGE_SEQ_14(m, none), m(15)
#define KELBRIDGE_SEQ_16(m, none) KELBRIDGE_SEQ_15(m, none), m(16)
#define KELBRIDGE_SEQ_17(m, none) KELBRIDGE_SEQ_16(m, none), m(17)
#define KELBRIDGE_SEQ_18(m, none) KELBRIDGE_SEQ_17(m, none), m(18)
#define KELBRIDGE_SEQ_19(m, none) KELBRIDGE_SEQ_18(m, none), m(19)
#define KELBRIDGE_SEQ_20(m, none) KELBRIDGE_SEQ_19(m, none), m(20)
#define KELBRIDGE_SEQ_21(m, none) KELBRIDGE_SEQ_20(m, none), m(21)
#define KELBRIDGE_SEQ_22(m, none) KELBRIDGE_SEQ_21(m, none), m(22)
#define KELBRIDGE_SEQ_23(m, none) KELBRIDGE_SEQ_22(m, none), m(23)
#define KELBRIDGE_SEQ_24(m, none) KELBRIDGE_SEQ_23(m, none), m(24)
#define KELBRIDGE_SEQ_25(m, none) KELBRIDGE_SEQ_24(m, none), m(25)
#define KELBRIDGE_SEQ_26(m, none) KELBRIDGE_SEQ_25(m, none), m(26)
#define KELBRIDGE_SEQ_27(m, none) KELBRIDGE_SEQ_26(m, none), m(27)
#define KELBRIDGE_SEQ_28(m, none) KELBRIDGE_SEQ_27(m, none), m(28)
#define KELBRIDGE_SEQ_29(m, none) KELBRIDGE_SEQ_28(m, none), m(29)
#define KELBRIDGE_SEQ_30(m, none) KELBRIDGE_SEQ_29(m, none), m(30)
#define KELBRIDGE_SEQ_31(m, none) KELBRIDGE_SEQ_30(m, none), m(31)
#define KELBRIDGE_SEQ_32(m, none) KELBRIDGE_SEQ_31(m, none), m(32)
#define KELBRIDGE_SEQ_33(m, none) KELBRIDGE_SEQ_32(m, none), m(33)
#define KELBRIDGE_SEQ_34(m, none) KELBRIDGE_SEQ_33(m, none), m(34)
#define KELBRIDGE_SEQ_35(m, none) KELBRIDGE_SEQ_34(m, none), m(35)
#define KELBRIDGE_SEQ_36(m, none) KELBRIDGE_SEQ_35(m, none), m(36)
#define KELBRIDGE_SEQ_37(m, none) KELBRIDGE_SEQ_36(m, none), m(37)
#define KELBRIDGE_SEQ_38(m, none) KELBRIDGE_SEQ_37(m, none), m(38)
#define KELBRIDGE_SEQ_39(m, none) KELBRIDGE_SEQ_38(m, none), m(39)
#define KELBRIDGE_SEQ_40(m, none) KELBRIDGE_SEQ_39(m, none), m(40)
#define KELBRIDGE_SEQ_41(m, none) KELBRIDGE_SEQ_40(m, none), m(41)
#define KELBRIDGE_SEQ_42(m, none) KELBRIDGE_SEQ_41(m, none), m(42)
#define KELBRIDGE_SEQ_43(m, none) KELBRIDGE_SEQ_42(m, none), m(43)
#define KELBRIDGE_SEQ_44(m, none) KELBRIDGE_SEQ_43(m, none), m(44)
#define KELBRIDGE_SEQ_45(m, none) KELBRIDGE_SEQ_44(m, none), m(45)
#define KELBRIDGE_SEQ_46(m, none) KELBRIDGE_SEQ_45(m, none), m(46)
#define KELBRIDGE_SEQ_47(m, none) KELBRIDGE_SEQ_46(m, none), m(47)
#define KELBRIDGE_SEQ_48(m, none) KELBRIDGE_SEQ_47(m, none), m(48)
#define KELBRIDGE_SEQ_49(m, none) KELBRIDGE_SEQ_48(m, none), m(49)
#define KELBRIDGE_SEQ_50(m, none) KELBRIDGE_SEQ_49(m, none), m(50)
#define KELBRIDGE_SEQ_51(m, none) KELBRIDGE_SEQ_50(m, none), m(51)
#define KELBRIDGE_SEQ_52(m, none) KELBRIDGE_SEQ_51(m, none), m(52)

#define KELBRIDGE_WORD_TYPE(i) kelbridge_word
#define KELBRIDGE_DECLARE(name, words, result) \
  KELBRIDGE_API kelbridge_##result name(KELBRIDGE_SEQ_##words(KELBRIDGE_WORD_TYPE, void));

#define KELBRIDGE_EXPORT(name, library, words, result, frame, failure) KELBRIDGE_DECLARE(name, words, result)
#include "kelbridge/exports/export_table.inc"
#undef KELBRIDGE_EXPORT

#ifdef __cplusplus
}
#endif

