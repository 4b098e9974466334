#!/bin/bash
# A GUI host, which has no console when started from the desktop, makes a
# call whose library is missing: each assertion line reaches the
# debugger's output, where Wine's debugstr channel shows it.
# Usage: check-gui-host.sh WINE_RUN PREFIX HOST INSTALL_KEY
set -euo pipefail
wine_run=$1 prefix=$2 host=$3 install_key=$4
# No KELTOP: the library stays missing whatever earlier tests registered.
"$wine_run" "$prefix" reg delete "HKLM\\$install_key" /v KELTOP /f >/dev/null 2>&1 || true
err=$(PATH=/usr/bin:/bin KELBRIDGE_WINEDEBUG=+debugstr "$wine_run" "$prefix" "$host" 2>&1 >/dev/null)
failures=0
for message in "Could not load library vekblas.dll" "Failed to load _DDOT@20 (vekblas.dll)"; do
  grep -qF ":debugstr:OutputDebugStringA \"Assertion '$message' failed in source/" <<<"$err" ||
    { echo "FAIL: not in the debugger's output: $message"; failures=$((failures + 1)); }
done
[ $failures = 0 ] || { echo "what Wine printed:"; echo "$err"; exit 1; }
echo "both assertion lines reached the debugger's output"
