#!/bin/bash
# The tables of the built libkelbridge.so, read from the file itself.
# Usage: check-so.sh SO GOLDEN_TABLE
set -euo pipefail
so=$1 golden=$2
. "$(dirname "$0")/golden-names.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Exactly the golden names, and nothing else, in the dynamic symbol table.
exported=$(nm -D --defined-only "$so" | awk '{ print $3 }' | LC_ALL=C sort)
[ "$exported" = "$(golden_names "$golden")" ] ||
  fail "exported names differ: $(diff <(golden_names "$golden") <(echo "$exported") | head -5)"
[ "$(nm -D --defined-only "$so" | awk '$2 != "T"' | wc -l)" = 0 ] || fail "an export is not a routine"

# dornquil is bound at load, and every symbol at once; nothing keeps the
# library from being unloaded.
dynamic=$(readelf -d "$so")
grep -q 'NEEDED.*\[dornquil\.dll\]' <<<"$dynamic" || fail "dornquil.dll is not a needed library"
grep -q 'BIND_NOW' <<<"$dynamic" || fail "not linked with -z now"
grep -q 'NODELETE' <<<"$dynamic" && fail "marked NODELETE"
# (grep reads here-strings: with pipefail, `nm | grep -q` fails whenever
# grep stops reading before nm has written everything.)
symbols=$(readelf -s -W "$so")
grep -q UNIQUE <<<"$symbols" && fail "has a GNU unique symbol, which makes it impossible to unload"

# The flags stay in the symbol table for debuggers, and are not exported.
static_symbols=$(nm "$so")
for flag in traceVekCalls traceGetSetCalls traceEnterNext breakOnExitCockup traceFlushLines traceTimestamps traceBufferName; do
  grep -qE " [bdBD] $flag\$" <<<"$static_symbols" || fail "$flag is not in the symbol table"
done
neighbours=$(toggle_neighbours "$static_symbols")
[ -z "$neighbours" ] || fail "traceEnterNext shares its cache line with: $neighbours"

# Start-up: the initializer and finalizer arrays hold only GCC's own
# start-up routines, and the init and fini entries are the C runtime's.
symbols=$(nm "$so")
# Addresses compare as text: awk would read "0000e230" as a number.
name_at() { awk -v a="$(printf '%016x' "$1")" '($1 "") == (a "") && $3 !~ /^\./ { print $3; exit }' <<<"$symbols"; }
array_entries() {  # the relocated words of section $1
  local range start size
  range=$(readelf -S -W "$so" | awk -v s="$1" '$2 == s { print $4, $6 }')
  read -r start size <<<"$range"
  readelf -r -W "$so" | awk '$3 == "R_X86_64_RELATIVE" { print $1, $4 }' | while read -r offset addend; do
    (( 0x$offset >= 0x$start && 0x$offset < 0x$start + 0x$size )) && echo "$addend"
  done
}
for section in .init_array .fini_array; do
  for addend in $(array_entries $section); do
    routine=$(name_at $((0x$addend)))
    case $routine in frame_dummy|__do_global_dtors_aux) ;; *) fail "$section entry $addend ($routine) is the bridge's" ;; esac
  done
done
for tag in INIT FINI; do
  address=$(awk -v t="($tag)" '$2 == t { print $3 }' <<<"$dynamic")
  [ -z "$address" ] && continue
  routine=$(name_at $((address)))
  case $routine in _init|_fini) ;; *) fail "DT_$tag is $routine" ;; esac
done

[ "$failures" = 0 ] && echo "libkelbridge.so tables as expected"
exit $((failures > 0))
