#!/bin/bash
# The installed kelbridge.pdb in a Windows debugger (Windows, with "pdb").
. "$(dirname "$0")/package-common.sh"

msvc=$work/msvc
build_msvc_host "$msvc"
# A Windows debugger names the hook and the switches from kelbridge.pdb:
# winedbg attaches to the host, sets both switches by name, stops in
# VEK_EXITCOCKUP when the host calls it, and detaches; the host's
# VEK_STRLEN is traced, and the host ends well.
(cd "$work" && wine_run "$msvc/msvc_host.exe" debugged >"$msvc/debugged.out" 2>&1) &
host=$!
for _ in $(seq 300); do grep -q '^ready at = ' "$msvc/debugged.out" && break; sleep 0.1; done
winpid=$(sed -n 's/^pid = \([0-9]*\).*/\1/p' "$msvc/debugged.out")
ready=$(sed -n 's/^ready at = \([0-9]*\).*/\1/p' "$msvc/debugged.out")
if [ -n "$winpid" ] && [ -n "$ready" ]; then
  printf 'set traceVekCalls = 1\nset breakOnExitCockup = 1\nset *(int*)%s = 1\ncont\nbt\ndetach\n' "$ready" |
    (cd "$work" && timeout 120 "$source/tools/wine-run" "$build/wineprefix" winedbg "$winpid") 2>&1 |
    tr -d '\r' >"$msvc/winedbg.out" || true
fi
status=0
wait $host || status=$?
got=$(tr -d '\r' <"$msvc/debugged.out")
said=$(cat "$msvc/winedbg.out" 2>/dev/null || true)
grep -q '^=>0 0x[0-9a-f]* VEK_EXITCOCKUP+0x[0-9a-f]*() \[.*export_table.inc:[0-9]*\] in kelbridge ' <<<"$said" ||
  fail "winedbg did not stop in VEK_EXITCOCKUP by its name: $said"
[ "$status" = 0 ] && [ "$(grep -c '^Enter _VEK_STRLEN@8$\|^Exit _VEK_STRLEN@8$' <<<"$got")" = 2 ] &&
  grep -q '^VEK_STRLEN = 9$' <<<"$got" || fail "the host under winedbg ($status) printed: $got"

finish "winedbg sets the switches by name and stops in the hook"
