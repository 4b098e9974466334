#!/bin/bash
# A Windows program run by tools/wine-run runs with the address layout
# fixed (ADDR_NO_RANDOMIZE in its Unix process's personality): else its brk
# heap at times lies over the page where Wine maps the shared user data,
# and the program ends before its first line (docs/testing.md).
# Usage: check-address-layout.sh WINE_RUN PREFIX
set -euo pipefail
wine_run=$1 prefix=$2
work=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$work"' EXIT
# cmd.exe reads its standard input, a FIFO held open here, until it ends.
mkfifo "$work/input"
"$wine_run" "$prefix" cmd.exe <"$work/input" >/dev/null 2>"$work/err" &
pid=$!
exec 3>"$work/input"
# The script execs Wine in its own process once the prefix is ready.
for _ in $(seq 600); do
  [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == */wine64* ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "FAIL: cmd.exe ended at once: $(head -c 300 "$work/err")"; exit 1; }
  sleep 0.1
done
flags=$(cat "/proc/$pid/personality" 2>/dev/null || echo unread)
exec 3>&-
status=0
wait "$pid" || status=$?
[ "$flags" != unread ] && (( 0x$flags & 0x0040000 )) ||
  { echo "FAIL: Wine's process runs with the personality $flags, without ADDR_NO_RANDOMIZE"; exit 1; }
[ "$status" = 0 ] || { echo "FAIL: cmd.exe exited $status: $(head -c 300 "$work/err")"; exit 1; }
echo "Wine runs with the address layout fixed (personality $flags)"
