#!/bin/bash
# A GUI host, which has no console when started from the desktop, makes
# calls whose libraries are missing: each assertion line reaches the
# debugger's output, where Wine's debugstr channel shows it; traced with
# -o FILE by the start form and by the pid form, its trace lines, which
# have no standard output to go to, are in FILE.
# Usage: check-gui-host.sh WINE_RUN PREFIX HOST INSTALL_KEY
set -Eeuo pipefail
# A command that stops the check says so, with its line and status: under
# set -e it would otherwise end the check with no word.
trap 'status=$?; [ "$BASH_SUBSHELL" = 0 ] && echo "FAIL: ${BASH_SOURCE[0]##*/} line $LINENO: $BASH_COMMAND (status $status)"' ERR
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tool=$(dirname "$host")/kelbridge-trace.exe
for form in start pid; do
  sink=$work/$form.txt
  windows_sink=$(echo "Z:$sink" | tr / '\\')
  if [ $form = start ]; then
    PATH=/usr/bin:/bin "$wine_run" "$prefix" "$tool" --vek -o "$windows_sink" -- "$host" >/dev/null 2>&1 || true
  else
    PATH=/usr/bin:/bin KBT_GUI_SINK="$windows_sink" "$wine_run" "$prefix" "$host" >/dev/null 2>&1 || true
    # The tool collects until the host has ended, and then writes the rest.
    for _ in $(seq 600); do
      pgrep -f "kelbridge-trace.exe --pid .*$(basename "$work")" >/dev/null || break
      sleep 0.1
    done
  fi
  got=$(tr -d '\r' <"$sink" 2>/dev/null || echo "(no file)")
  [ "$got" = $'Enter _VEK_STRLEN@8\nExit _VEK_STRLEN@8' ] ||
    { echo "FAIL: the $form form's trace file holds: $got"; failures=$((failures + 1)); }
done
[ $failures = 0 ] || exit 1
echo "both assertion lines reached the debugger's output, and both forms traced into the file"
