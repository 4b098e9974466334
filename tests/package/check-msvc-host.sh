#!/bin/bash
# A host of MSVC's kind against the installed package (Windows): its
# results, its traced call under the installed trace tool, and a failing
# call's assertion lines.
. "$(dirname "$0")/package-common.sh"

msvc=$work/msvc
build_msvc_host "$msvc"
msvc_expected=$'DDOT = 12\nDASUM = 15\nVEK_STRLEN = 9'
got=$(cd "$work" && wine_run "$msvc/msvc_host.exe" | tr -d '\r')
[ "$got" = "$msvc_expected" ] || fail "the MSVC-mode host printed: $got"
got=$(cd "$work" && wine_run "$prefix/bin/kelbridge-trace.exe" --vek -- "$msvc/msvc_host.exe" | tr -d '\r')
[ "$(grep -c '^Enter _VEK_STRLEN@8$\|^Exit _VEK_STRLEN@8$' <<<"$got")" = 2 ] ||
  fail "the MSVC-mode host under kelbridge-trace --vek printed: $got"
register_top 'Z:\nowhere\'
status=0
said=$(cd "$work" && wine_run "$msvc/msvc_host.exe" 2>&1 >/dev/null | tr -d '\r') || status=$?
register_top "$top"
[ "$status" = 1 ] && grep -q "^Assertion 'Failed to load _DDOT@20 (vekblas.dll)' failed in " <<<"$said" ||
  fail "the MSVC-mode host's failing call ($status) said: $said"

finish "the MSVC-mode host links kelbridge.lib and runs through the bridge"
