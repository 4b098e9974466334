#!/bin/bash
# A set-user-ID host run by an unprivileged user, with a PATH and a
# KELBRIDGE_REGISTRY that lead to a planted vekblas.dll: the planted
# library is never mapped, and the call reports the library as missing.
# The same host without the set-user-ID bit finds the library both ways,
# as any host does.  Needs root (to make a set-user-ID root host) and
# setpriv, and a build tree that uid 65534 can read; skipped otherwise.
# kelbridge-trace's start form, which cannot trace such a host, says why.
# Usage: check-secure-exec.sh HOST PLANTED_LIBRARY INSTALL_KEY (with / between its parts) TRACE_TOOL
set -euo pipefail
host=$1 planted=$2 key=$3 tool=$4
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  echo "skipped: needs root and setpriv"
  exit 77
fi
# The host reaches the bridge by its absolute run path in the build tree,
# which the unprivileged user must be able to read (a build under a
# directory of mode 700, as mktemp makes, is not).
if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$host" 2>/dev/null; then
  echo "skipped: uid 65534 cannot reach the build tree ($(dirname "$host"))"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/planted/bin" "$work/registry/HKEY_LOCAL_MACHINE/$key"
cp "$planted" "$work/planted/bin/vekblas.dll"
printf '%s/planted/\0' "$work" >"$work/registry/HKEY_LOCAL_MACHINE/$key/KELTOP"
cp "$host" "$work/host"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run WAY: the host as uid 65534, with the planted library reachable by
# PATH or by the registry stand-in.
run() {
  local path=/usr/bin:/bin registry=/nonexistent
  if [ "$1" = path ]; then path=$work/planted/bin:$path; else registry=$work/registry; fi
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i PATH="$path" KELBRIDGE_REGISTRY="$registry" "$work/host" 2>&1 || true
}

chmod 4755 "$work/host"
for way in path registry; do
  out=$(run $way)
  case $out in *planted*) fail "set-user-ID, by $way: the planted library was mapped: $out" ;; esac
  grep -q "^Assertion 'Could not load library vekblas.dll' failed in " <<<"$out" ||
    fail "set-user-ID, by $way: no report of the missing library: $out"
done

said=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" --vek -- "$work/host" 2>&1) && status=0 || status=$?
[ "$status" = 2 ] && grep -q "^kelbridge-trace: $work/host is set-user-ID: .*use kelbridge-trace --pid\$" <<<"$said" ||
  fail "kelbridge-trace on a set-user-ID host said ($status): $said"

chmod 0755 "$work/host"
for way in path registry; do
  out=$(run $way)
  grep -qx 'planted vekblas.dll ran with euid 65534' <<<"$out" && grep -qx 'DDOT = 42' <<<"$out" ||
    fail "unprivileged, by $way: the library on the caller's $way was not used: $out"
done

[ $failures = 0 ] && echo "a set-user-ID host loads nothing its caller names"
exit $((failures > 0))
