#!/bin/bash
# The tables of the built kelbridge.dll, read from the file itself, and
# of the kelbridge.pdb beside it when the linker wrote one.
# Usage: check-dll.sh DLL GOLDEN_TABLE OBJDUMP NM [PDBUTIL READOBJ]
set -euo pipefail
dll=$1 golden=$2 objdump=$3 nm=$4 pdbutil=${5:-} readobj=${6:-}
pdb=$(dirname "$dll")/kelbridge.pdb
[ -n "$pdbutil" ] || pdb=
. "$(dirname "$0")/golden-names.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
headers=$("$objdump" -p "$dll")

# Export directory: the module name, ordinal base 1, and the golden names in
# ascending byte order, ordinal i + 1 for the i-th; every entry a routine
# of its own in .text, none a forwarder.
grep -qE '^Name[[:space:]]+[0-9a-f]+ kelbridge\.dll$' <<<"$headers" || fail "module name is not kelbridge.dll"
grep -q 'Export Address Table -- Ordinal Base 1$' <<<"$headers" || fail "ordinal base is not 1"
names=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')
expected=$(golden_names "$golden" | awk '{ print NR - 1, $0 }')
[ "$names" = "$expected" ] || fail "export names or ordinals differ: $(diff <(echo "$expected") <(echo "$names") | head -5)"
entries=$(sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' <<<"$headers" | grep -E '^\s+\[')
count=$(wc -l <<<"$expected")
[ "$(wc -l <<<"$entries")" = "$count" ] || fail "the export address table does not have $count entries"
grep -q 'Forwarder RVA' <<<"$entries" && fail "a forwarder entry is exported"
rvas=$(awk '{ print $(NF-2) }' <<<"$entries")
[ "$(sort -u <<<"$rvas" | wc -l)" = "$count" ] || fail "two names share an entry point"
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
neighbours=$(toggle_neighbours "$symbols")
[ -z "$neighbours" ] || fail "traceEnterNext shares its cache line with: $neighbours"
address_of() { awk -v s="$1" '$3 == s { print $1; exit }' <<<"$symbols"; }
# Addresses compare as text: awk would read "0000e230" as a number.
name_at() { awk -v a="$1" '(tolower($1) "") == (a "") && $3 !~ /^\./ { print $3; exit }' <<<"$symbols"; }
# A routine lld left out of the symbol table (the C runtime's static ones)
# is named by the object file that the PDB says contributed its code.
contributions=""
if [ -n "$pdb" ]; then
  # Each contribution as: module, section number, offset, size.
  contributions=$("$pdbutil" dump --section-contribs "$pdb" |
    sed -n 's/^ *SC\[[^]]*\] *| mod = \([0-9]*\), \([0-9a-f]*\):\([0-9]*\), size = \([0-9]*\),.*/\1 \2 \3 \4/p')
  # Each module's number and the file it came from (an archive for a member).
  modules=$("$pdbutil" dump --modules "$pdb" | awk '
    /^ *Mod [0-9]+ \|/ { number = $2 }
    /^ *Obj: `/ { path = $0; sub(/^ *Obj: `/, "", path); sub(/`:.*$/, "", path); print number, path }')
fi
object_at() {  # the object file whose code holds address $1, from the PDB
  local rva=$(( 0x$1 - 0x$base )) index=0 vma size offset
  while read -r vma size offset; do
    index=$((index + 1))
    if (( rva >= 0x$vma - 0x$base && rva < 0x$vma - 0x$base + 0x$size )); then
      local within=$(( rva - (0x$vma - 0x$base) ))
      local module
      module=$(awk -v s="$index" -v o="$within" '$2 + 0 == s && o >= $3 && o < $3 + $4 { print $1; exit }' <<<"$contributions")
      [ -n "$module" ] && awk -v m="$module" '$1 + 0 == m + 0 { print $2; exit }' <<<"$modules"
      return
    fi
  done <<<"$sections"
}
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
    if [ -z "$routine" ] && [ -n "$pdb" ]; then
      # The toolchain's own start-up objects: the C runtime's and libgcc's.
      object=$(object_at "$(printf '%x' $((0x$word)))")
      case $object in /usr/*/dllcrt2.o | /usr/*/crtbegin.o | /usr/*/libmingw32.a | /usr/*/libgcc*.a) continue ;; esac
      routine="from ${object:-no object}"
    fi
    [[ $allowed == *" $routine "* ]] || fail "start-up entry $word ($routine) between $from and $to is the bridge's"
  done
done

# The PDB: the one the DLL's debug directory names (by file name only, so
# that a debugger finds it beside the DLL wherever both are installed,
# and by the same GUID and age); its publics name every export and the
# four switches, and its globals give the switches their type.
if [ -n "$pdb" ]; then
  debug=$("$readobj" --coff-debug-directory "$dll")
  grep -q '^ *PDBFileName: kelbridge.pdb$' <<<"$debug" || fail "the debug directory does not name kelbridge.pdb"
  guid_bytes=$(sed -n 's/^ *PDBGUID: (\(.*\))$/\1/p' <<<"$debug")
  read -r -a b <<<"$guid_bytes"
  dll_guid="{${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}}"
  summary=$("$pdbutil" dump --summary "$pdb")
  pdb_guid=$(sed -n 's/^ *GUID: //p' <<<"$summary")
  [ "$dll_guid" = "$pdb_guid" ] || fail "the DLL's PDB GUID $dll_guid is not kelbridge.pdb's $pdb_guid"
  [ "$(sed -n 's/^ *PDBAge: //p' <<<"$debug")" = "$(sed -n 's/^ *Age: //p' <<<"$summary")" ] ||
    fail "the DLL's PDB age is not kelbridge.pdb's"
  publics=" $("$pdbutil" dump --publics "$pdb" | sed -n 's/.*S_PUB32 .* `\(.*\)`$/\1/p' | tr '\n' ' ')"
  for name in $(golden_names "$golden") traceVekCalls traceGetSetCalls traceEnterNext breakOnExitCockup traceFlushLines traceTimestamps traceBufferName; do
    [[ $publics == *" $name "* ]] || fail "kelbridge.pdb has no public $name"
  done
  globals=$("$pdbutil" dump --globals "$pdb")
  for flag in traceVekCalls traceGetSetCalls traceEnterNext breakOnExitCockup traceFlushLines traceTimestamps; do
    grep -A1 "S_GDATA32 .* \`$flag\`\$" <<<"$globals" | grep -q 'type = 0x0020 (unsigned char)' ||
      fail "kelbridge.pdb does not give $flag as an unsigned char"
  done
fi

[ "$failures" = 0 ] && echo "kelbridge.dll tables as expected"
exit $((failures > 0))
