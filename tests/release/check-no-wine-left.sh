#!/bin/bash
# After a build of a Windows preset: no process of Wine runs in one of the
# build tree's prefixes (its wineprefix and the copies of the tests' pool),
# for any user.  Each such process has the prefix in its environment.
# Usage: check-no-wine-left.sh BUILD_DIR
set -uo pipefail
build=$(realpath "$1")
left=""
for proc in /proc/[0-9]*; do
  prefix=$({ tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | sed -n 's/^WINEPREFIX=//p')
  case $prefix in
    "$build"/wineprefix*)
      left="$left
  ${proc#/proc/} $(stat -c %U "$proc" 2>/dev/null) $({ tr '\0' ' ' <"$proc/cmdline"; } 2>/dev/null)" ;;
  esac
done
if [ -n "$left" ]; then
  echo "FAIL: the build of $build left Wine running:$left"
  exit 1
fi
echo "the build of $build left no Wine running"
