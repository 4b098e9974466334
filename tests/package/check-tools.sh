#!/bin/bash
# The installed tools as a user runs them: the probe without dornquil.dll
# anywhere and with it, its JSON against the shipped schema; on Linux the
# trace tool before a process it may not touch.
. "$(dirname "$0")/package-common.sh"

# check_json FILE WHAT: the document parses as UTF-8 JSON and matches the
# schema the package ships.
check_json() {
  local said
  said=$(/usr/bin/python3 "$source/tests/package/validate-json.py" "$schema" <"$1") || fail "$2: $said"
}
# The probe without dornquil.dll anywhere: it runs, names dornquil first,
# exits 1, and its JSON says the same.
check_probe_without_dornquil() {
  local got status
  got=$(probe_without_dornquil) && status=0 || status=$?
  [ "$status" = 1 ] || fail "the installed probe without dornquil exited $status"
  [ "$(sed -n 2p <<<"$got" | cut -c1-26)" = "dornquil.dll   not found: " ] ||
    fail "the installed probe without dornquil printed: $got"
  probe_without_dornquil --json >"$work/probe.json" || true
  check_json "$work/probe.json" "the probe's --json without dornquil"
  grep -q '"state": "not_found"' "$work/probe.json" || fail "the JSON without dornquil does not say not_found"
}
if [ "$kind" = windows ]; then
  # The installed probe starts without dornquil and names it as missing.
  probe_without_dornquil() { (cd "$work" && wine_run "$prefix/bin/kelbridge-probe.exe" "$@" | tr -d '\r'); }
  probe_without_dornquil --help | grep -q '^usage: kelbridge-probe' || fail "the installed probe's --help needs dornquil"
  check_probe_without_dornquil
  # With dornquil beside it as beside any program.
  cp "$build/bin/dornquil.dll" "$prefix/bin/"
  got=$(cd "$work" && wine_run "$prefix/bin/kelbridge-probe.exe" --library vekblas.dll | tr -d '\r') ||
    fail "the installed kelbridge-probe found a fault in the sample installation"
  grep -q '^vekblas.dll    found after the repair: ' <<<"$got" || fail "the installed kelbridge-probe printed: $got"
  (cd "$work" && wine_run "$prefix/bin/kelbridge-probe.exe" --json | tr -d '\r') >"$work/probe.json" || true
  check_json "$work/probe.json" "the installed probe's --json"
else
  # The installed probe starts without dornquil and names it as missing.
  probe_without_dornquil() { run "$prefix/bin/kelbridge-probe" "$@"; }
  probe_without_dornquil --help | grep -q '^usage: kelbridge-probe' || fail "the installed probe's --help needs dornquil"
  check_probe_without_dornquil
  cp "$build/bin/dornquil.dll" "$prefix/lib/"
  # The installed probe finds dornquil beside the bridge.
  got=$(run "$prefix/bin/kelbridge-probe" --library vekblas.dll) ||
    fail "the installed kelbridge-probe found a fault in the sample installation"
  grep -q '^vekblas.dll    found after the repair: ' <<<"$got" || fail "the installed kelbridge-probe printed: $got"
  # Its JSON is valid for any bytes of KELTOP, not UTF-8 ones included.
  run "$prefix/bin/kelbridge-probe" --json >"$work/probe.json" || true
  check_json "$work/probe.json" "the installed probe's --json"
  printf '%s\xff\xfe/\0' "$build/sample" > "$registry/KELTOP"
  run "$prefix/bin/kelbridge-probe" --json >"$work/probe.json" || true
  check_json "$work/probe.json" "the installed probe's --json with a KELTOP that is not UTF-8"
  grep -q '"value_hex": "[0-9a-f]*fffe2f"' "$work/probe.json" || fail "the JSON lacks KELTOP's bytes"
  printf '%s\0' "$build/sample/" > "$registry/KELTOP"
  # The installed trace tool tells a process it may not touch from one that
  # is not there (as an unprivileged user, against a process of root's).
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    sleep 30 &
    sleeper=$!
    said=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$prefix/bin/kelbridge-trace" --pid $sleeper 2>&1) && status=0 || status=$?
    kill $sleeper
    [ "$status" = 2 ] && grep -q "^kelbridge-trace: permission denied for process $sleeper: " <<<"$said" ||
      fail "kelbridge-trace on another user's process said ($status): $said"
  fi
fi

finish "the installed tools run and report the sample installation"
