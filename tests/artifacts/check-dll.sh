#!/bin/bash
# The tables of the built kelbridge.dll, read from the file itself.
# Usage: check-dll.sh DLL GOLDEN_TABLE OBJDUMP NM
set -euo pipefail
dll=$1 golden=$2 objdump=$3 nm=$4
. "$(dirname "$0")/golden-names.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
headers=$("$objdump" -p "$dll")

# Export directory: the module name, ordinal base 1, and the 92 names in
# ascending byte order, ordinal i + 1 for the i-th; every entry a routine
# of its own in .text, none a forwarder.
grep -qE '^Name[[:space:]]+[0-9a-f]+ kelbridge\.dll$' <<<"$headers" || fail "module name is not kelbridge.dll"
grep -q 'Export Address Table -- Ordinal Base 1$' <<<"$headers" || fail "ordinal base is not 1"
names=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')
expected=$(golden_names "$golden" | awk '{ print NR - 1, $0 }')
[ "$names" = "$expected" ] || fail "export names or ordinals differ: $(diff <(echo "$expected") <(echo "$names") | head -5)"
entries=$(sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' <<<"$headers" | grep -E '^\s+\[')
[ "$(wc -l <<<"$entries")" = 92 ] || fail "the export address table does not have 92 entries"
grep -q 'Forwarder RVA' <<<"$entries" && fail "a forwarder entry is exported"
rvas=$(awk '{ print $(NF-2) }' <<<"$entries")
[ "$(sort -u <<<"$rvas" | wc -l)" = 92 ] || fail "two names share an entry point"
text=$("$objdump" -h "$dll" | awk '$2 == ".text" { print $4, $3 }')
base=$("$objdump" -p "$dll" | awk '$1 == "ImageBase" { print $2 }')
read -r text_vma text_size <<<"$text"
text_start=$(( 0x$text_vma - 0x$base )); text_end=$(( text_start + 0x$text_size ))
for rva in $rvas; do
  (( 0x$rva >= text_start && 0x$rva < text_end )) || fail "export at $rva is not code"
done

# Imports: these four libraries and no other; what the bridge's own code
# takes from each; nothing that unloads a library or stops thread
# notifications.
dlls=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | LC_ALL=C sort | tr '\n' ' ')
[ "$dlls" = "ADVAPI32.dll KERNEL32.dll dornquil.dll msvcrt.dll " ] || fail "imported libraries: $dlls"
imports_of() { sed -n "/DLL Name: $1/,/^\$/p" <<<"$headers" | awk 'NR > 2 && NF >= 3 { print $3 }' | LC_ALL=C sort | tr '\n' ' '; }
[ "$(imports_of dornquil.dll)" = "cf_DllFcn " ] || fail "dornquil imports: $(imports_of dornquil.dll)"
[ "$(imports_of ADVAPI32.dll)" = "RegCloseKey RegOpenKeyExA RegQueryValueExA " ] || fail "ADVAPI32 imports: $(imports_of ADVAPI32.dll)"
kernel32=" $(imports_of KERNEL32.dll)"
for routine in LoadLibraryA GetProcAddress GetEnvironmentVariableA SetEnvironmentVariableA; do
  [[ $kernel32 == *" $routine "* ]] || fail "KERNEL32 import $routine is missing"
done
for routine in FreeLibrary FreeLibraryAndExitThread DisableThreadLibraryCalls LdrUnloadDll; do
  [[ $kernel32 == *" $routine "* ]] && fail "KERNEL32 import $routine is present"
done
msvcrt=" $(imports_of msvcrt.dll)"
for routine in printf fprintf malloc free; do
  [[ $msvcrt == *" $routine "* ]] || fail "msvcrt import $routine is missing"
done

# Start-up: every constructor, initializer and TLS callback in the image
# belongs to the C runtime's and GCC's own start-up code, none to the bridge.
symbols=$("$nm" -n "$dll")
address_of() { awk -v s="$1" '$3 == s { print $1; exit }' <<<"$symbols"; }
# Addresses compare as text: awk would read "0000e230" as a number.
name_at() { awk -v a="$1" '(tolower($1) "") == (a "") && $3 !~ /^\./ { print $3; exit }' <<<"$symbols"; }
sections=$("$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ { print $4, $3, $6 }')
entries_between() {  # the 8-byte words from address $1 up to $2, less the sentinels
  local from=$((0x$1)) to=$((0x$2)) vma size offset
  while read -r vma size offset; do
    if (( from >= 0x$vma && from < 0x$vma + 0x$size )); then
      od -An -v -t x8 -j $((0x$offset + from - 0x$vma)) -N $((to - from)) "$dll" | tr -s ' ' '\n' |
        grep -v -E '^$|^0{16}$|^f{16}$' || true
      return
    fi
  done <<<"$sections"
}
allowed=" pre_c_init register_frame_ctor __dyn_tls_init __dyn_tls_dtor __do_global_ctors __do_global_dtors "
for range in "__CTOR_LIST__ __DTOR_LIST__" "__xc_a __xc_z" "__xi_a __xi_z" "__xl_a __xl_z"; do
  read -r from to <<<"$range"
  for word in $(entries_between "$(address_of "$from")" "$(address_of "$to")"); do
    routine=$(name_at "$(printf '%016x' $((0x$word)))")
    [[ $allowed == *" $routine "* ]] || fail "start-up entry $word ($routine) between $from and $to is the bridge's"
  done
done

[ "$failures" = 0 ] && echo "kelbridge.dll tables as expected"
exit $((failures > 0))
