#!/bin/bash
# The hardening of the shipped files, read from their headers.
# Windows (the DLL and both tools): ASLR with a 64-bit address space
# (DYNAMIC_BASE, HIGH_ENTROPY_VA), DEP (NX_COMPAT), the mark of
# compatibility with hardware-enforced stack protection (CET), no section
# both writable and executable, and the stack protector (its guard, which
# the image holds only when some frame checks it).  Linux (the library,
# the audit library, both tools and the link stub): full RELRO with
# immediate binding, a stack that is not executable, no text relocations,
# no segment both writable and executable, the x86 CET properties
# wherever every object of the link carries them, the stack protector's
# canary in every file with a frame to protect, and FORTIFY in every file
# that calls a routine it always guards: no printf-family routine called
# but in its guarded form (__printf_chk).
# Usage: check-hardening.sh windows READOBJ FILE...
#        check-hardening.sh linux CC FILE...
set -euo pipefail
kind=$1 tool=$2
shift 2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if [ "$kind" = linux ]; then
  # Every routine the C library guards, as its __NAME_chk export names it.
  libc_chk=$(readelf --dyn-syms -W "$("$tool" -print-file-name=libc.so.6)" |
    awk '$7 != "UND" && $8 ~ /^__.*_chk@/ { sub(/@.*/, "", $8); print $8 }' | sort -u)
fi
for file in "$@"; do
  name=$(basename "$file")
  if [ "$kind" = windows ]; then
    header=$("$tool" --file-headers "$file")
    for mark in IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE IMAGE_DLL_CHARACTERISTICS_HIGH_ENTROPY_VA \
                IMAGE_DLL_CHARACTERISTICS_NX_COMPAT; do
      grep -q "$mark" <<<"$header" || fail "$name lacks $mark"
    done
    grep -q IMAGE_DLL_CHARACTERISTICS_EX_CET_COMPAT <<<"$("$tool" --coff-debug-directory "$file")" ||
      fail "$name is not marked CET compatible"
    # Each section's characteristics, then whether it is both.
    both=$("$tool" --sections "$file" | awk '
      /Name: / { name = $2 }
      /IMAGE_SCN_MEM_WRITE/ { w[name] = 1 }
      /IMAGE_SCN_MEM_EXECUTE/ { x[name] = 1 }
      END { for (n in w) if (n in x) print n }')
    [ -z "$both" ] || fail "$name has sections both writable and executable: $both"
    symbols=$("$tool" --symbols "$file")
    grep -q 'Name: __stack_chk_guard$' <<<"$symbols" || fail "$name has no stack protector"
  else
    segments=$(readelf -lW "$file")
    dynamic=$(readelf -d "$file")
    grep -q GNU_RELRO <<<"$segments" || fail "$name has no RELRO segment"
    grep -Eq 'FLAGS_1.*NOW|BIND_NOW' <<<"$dynamic" || fail "$name does not bind at once (-z now)"
    grep -q TEXTREL <<<"$dynamic" && fail "$name has text relocations"
    stack=$(awk '$1 == "GNU_STACK" { print $7 }' <<<"$segments")
    [ "$stack" = RW ] || fail "$name has a stack of flags '$stack'"
    awk '$1 == "LOAD" && $7 ~ /W/ && $7 ~ /E/ { found = 1 } END { exit !found }' <<<"$segments" &&
      fail "$name has a segment both writable and executable"
    # The linker gives the CET properties only when every object has them:
    # the C library's start files decide whether any artifact can.
    crti=$("$tool" -print-file-name=crti.o)
    if readelf -n "$crti" | grep -q 'x86 feature: IBT, SHSTK'; then
      readelf -n "$file" | grep -q 'x86 feature: IBT, SHSTK' || fail "$name lacks the x86 CET properties"
    fi
    # What the file calls of the C library, and which of those the C
    # library guards (it exports __NAME_chk).
    calls=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)
    # A file with any frame to protect calls the canary's failure routine;
    # the link stub, with none, is the one that may not.
    if [ "$name" != dornquil.dll ]; then
      grep -qx __stack_chk_fail <<<"$calls" || fail "$name has no stack protector canary"
    fi
    # FORTIFY turns every call of the printf family into its guarded form;
    # the copying routines only where it knows the destination's size, so
    # a plain memcpy says nothing.
    guardable=$(for routine in $calls; do grep -qx "__${routine}_chk" <<<"$libc_chk" && echo "$routine"; done || true)
    unguarded_printf=$(grep -xE 'v?(f|s|sn|d|as)?printf' <<<"$guardable" | tr '\n' ' ' || true)
    [ -z "$unguarded_printf" ] || fail "$name calls ${unguarded_printf% } without FORTIFY"
  fi
done

[ "$failures" = 0 ] && echo "the shipped files are hardened: $*"
exit $((failures > 0))
