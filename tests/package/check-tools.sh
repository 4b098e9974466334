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
  # A KELTOP that names a directory that is not there, or a file: the
  # probe names that as the cause, once.
  for case in "missing:$work/no-such-installation/" "file:$build/sample/bin/zevek.dll/"; do
    register_top "$(echo "Z:${case#*:}" | tr '/' '\\')"
    got=$(cd "$work" && wine_run "$prefix/bin/kelbridge-probe.exe" --json | tr -d '\r') && status=0 || status=$?
    want=$([ "${case%%:*}" = missing ] && echo keltop_missing || echo keltop_not_a_directory)
    [ "$status" = 1 ] && grep -q "\"code\": \"$want\"" <<<"$got" ||
      fail "a KELTOP that names a ${case%%:*}: the probe exited $status and said: $(grep -A2 warnings <<<"$got" | head -5)"
  done
  register_top "$top"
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
  # A KELTOP that names a directory that is not there, or a file: the
  # probe names that as the cause, once.
  for case in "missing:$work/no-such-installation/" "file:$build/sample/bin/zevek.dll/"; do
    printf '%s\0' "${case#*:}" > "$registry/KELTOP"
    got=$(run "$prefix/bin/kelbridge-probe" --json) && status=0 || status=$?
    want=$([ "${case%%:*}" = missing ] && echo keltop_missing || echo keltop_not_a_directory)
    [ "$status" = 1 ] && grep -q "\"code\": \"$want\"" <<<"$got" ||
      fail "a KELTOP that names a ${case%%:*}: the probe exited $status and said: $(grep -A2 warnings <<<"$got" | head -5)"
    check_json <(echo "$got") "the probe's --json with a KELTOP that names a ${case%%:*}"
  done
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

# The installed probe names a host for what it is.  A room holds a copy
# of the sample host with the bridge and dornquil beside it; each case
# breaks it as hosts are broken, and the probe's line, its exit status and
# its JSON say what the host or its dornquil.dll is.  The probe looks at
# zevek.dll alone ($probe_library), or at every library when that is "";
# on Linux $probe_env is the environment it adds.
room=$work/host-room
mkdir -p "$room"
probe_library=zevek.dll probe_env=()
if [ "$kind" = windows ]; then
  host_file=demo_host.exe bridge_file=kelbridge.dll
  cp "$build/bin/demo_host.exe" "$prefix/bin/kelbridge.dll" "$room/"
  in_windows() { echo "Z:$1" | tr '/' '\\'; }
  probe_host() {
    wine_run "$prefix/bin/kelbridge-probe.exe" ${probe_library:+--library "$probe_library"} --host "$(in_windows "$1")" \
      "${@:2}" | tr -d '\r'
  }
  shown() { in_windows "$1"; }
  no_image="not a Windows program: no MZ header"
  thirty_two="[a 32-bit x86 library (PE machine 0x14c)]"
else
  host_file=demo_host bridge_file=$soname
  cp "$build/bin/demo_host" "$room/"
  cp -L "$prefix/lib/$soname" "$room/"
  probe_host() {
    run env "${probe_env[@]}" "$prefix/bin/kelbridge-probe" ${probe_library:+--library "$probe_library"} --host "$@"
  }
  shown() { echo "$1"; }
  no_image="not a program: no ELF header"
  thirty_two="[a 32-bit library (ELFCLASS32)]"
fi
cp "$build/bin/dornquil.dll" "$room/"
# json_field FILE EXPRESSION: a field of the probe's document, in Python.
json_field() { /usr/bin/python3 -c "import json, sys; d = json.load(open(sys.argv[1])); print($2)" "$1"; }
# holds JSON TEXT EXPRESSION: whether EXPRESSION, in Python, is true of
# the probe's document d (in the file JSON) and the lines of its report
# (in the file TEXT); os.environ gives it paths as the probe shows them.
holds() {
  /usr/bin/python3 -c "import json, os, sys
d = json.load(open(sys.argv[1])); lines = open(sys.argv[2]).read().splitlines()
sys.exit(0 if ($3) else 1)" "$1" "$2"
}
# expect_host WHAT STATUS START END STATE [CHECK]: the probe of the host
# $host exits STATUS with a line from START to END in its report, and its
# JSON, valid, has the host (or dornquil.dll, for a STATE of not_loadable)
# in STATE; CHECK, when given, holds of the two.
expect_host() {
  local what=$1 status=$2 start=$3 end=$4 state=$5 check=${6:-True} got said line found=no
  got=$(probe_host "$host") && said=0 || said=$?
  [ "$said" = "$status" ] || fail "$what: the probe exited $said, not $status: $got"
  while IFS= read -r line; do
    [[ $line == "$start"*"$end" ]] && found=yes
  done <<<"$got"
  [ "$found" = yes ] || fail "$what: no line of the report runs from '$start' to '$end': $got"
  probe_host "$host" --json >"$work/host.json" || true
  check_json "$work/host.json" "$what: the probe's --json"
  if [ "$state" = not_loadable ]; then
    [ "$(json_field "$work/host.json" "d['dornquil']['state']")" = not_loadable ] &&
      json_field "$work/host.json" "d['dornquil']['reason']" | grep -qF "$thirty_two" ||
      fail "$what: the JSON's dornquil is $(json_field "$work/host.json" "d['dornquil']")"
  else
    [ "$(json_field "$work/host.json" "d['host']['state']")" = "$state" ] ||
      fail "$what: the JSON's host is $(json_field "$work/host.json" "d['host']")"
  fi
  echo "$got" >"$work/host.txt"
  holds "$work/host.json" "$work/host.txt" "$check" || fail "$what: not so: $check: $got"
}
host=$room/$host_file
expect_host "a whole host" 0 "host           $(shown "$host"), its imports found" "" imports_found
host=$room/text
[ "$kind" = linux ] || host=$room/text.exe
printf 'this is a text file where a program should be\n' >"$host"
chmod 755 "$host"
# A host that no process starts loads nothing: its line ends the report,
# and nothing is said of what it would load (dornquil.dll is in place).
stops="len(lines) == 2 and d['dornquil'] is None and d['bridge'] is None and d['libraries'] == d['exports'] == []"
expect_host "a text file as the host" 1 "host           $(shown "$host"): the system cannot start it: $no_image" "" \
  not_a_program "$stops"
if [ "$kind" = linux ]; then
  host=$room/no-execute-bit
  cp "$room/$host_file" "$host"
  chmod 644 "$host"
  expect_host "a host without the execute bit" 1 \
    "host           $host: the system cannot start it: no execute permission for this user (Permission denied)" "" \
    not_a_program "$stops"
fi
host=$room/$host_file
mv "$room/dornquil.dll" "$room/dornquil-64.dll"
/usr/bin/python3 - "$room/dornquil-64.dll" "$room/dornquil.dll" <<'PY'
import sys
image = bytearray(open(sys.argv[1], "rb").read())
if image[:2] == b"MZ":
    pe = int.from_bytes(image[0x3C:0x40], "little")
    image[pe + 4:pe + 6] = (0x14C).to_bytes(2, "little")
else:
    image[4] = 1  # ELFCLASS32
open(sys.argv[2], "wb").write(image)
PY
expect_host "a 32-bit dornquil.dll beside the bridge" 1 \
  "dornquil.dll   present but not loadable: $(shown "$room/dornquil.dll"): " " $thirty_two" not_loadable
mv "$room/dornquil-64.dll" "$room/dornquil.dll"
# A dornquil.dll whose cf_DllFcn names nothing: that one cause, once, with
# the count of the exports it leaves unnamed, for every library.
mv "$room/dornquil.dll" "$room/dornquil-whole.dll"
printf 'const char* cf_DllFcn(const char* name) { (void)name; return 0; }\n' |
  $cc -shared -fPIC -x c - -o "$room/dornquil.dll"
probe_library=""
expect_host "a cf_DllFcn that names nothing" 1 "  91 exports       dornquil.dll gives none of them a name to look up" "" \
  imports_found "sum('name to look up' in l for l in lines) == 1 and
    'zevek.dll: 0 of 84 exports bound, dornquil.dll names none' in lines and
    [e['state'] for e in d['exports']] == ['no_mapping'] * 91"
probe_library=zevek.dll
mv "$room/dornquil-whole.dll" "$room/dornquil.dll"
# A bridge of an older release found first: its version, read from its
# image, is named beside the probe's, and the probe exits 1.  The older
# copy carries that release's version where the build writes it (the
# version resource's file version, the ELF release note).
release=$(sed -n 's/^#define GOLDEN_FILE_VERSION_[ML]S ((\([0-9]*\)u << 16) | \([0-9]*\)u)$/\1.\2/p' \
  "$source/tests/golden/installation.h" | paste -sd.)
older=${release%.*}.$((${release##*.} - 10))
older_copy() {  # older_copy FROM TO
  /usr/bin/python3 - "$1" "$2" "$release" "$older" <<'PY'
import struct, sys
image = bytearray(open(sys.argv[1], "rb").read())
release, older = sys.argv[3], sys.argv[4]
if image[:2] == b"MZ":
    # VS_FIXEDFILEINFO: signature, structure version, file version (MS, LS).
    at = image.index(struct.pack("<I", 0xFEEF04BD))
    n = [int(part) for part in older.split(".")]
    struct.pack_into("<II", image, at + 8, n[0] << 16 | n[1], n[2] << 16 | n[3])
else:
    # The note named "kelbridge" (its name padded to 12 bytes) whose
    # descriptor is the version's text.
    now, then = (b"kelbridge\0\0\0" + v.encode() + b"\0" for v in (release, older))
    assert image.count(now) == 1 and len(now) == len(then)
    image[image.index(now):image.index(now) + len(now)] = then
open(sys.argv[2], "wb").write(image)
PY
}
older_said="'  warning: the bridge is $older, the probe is of $release: ' +
  'an older bridge comes first in the search; replace it' in lines and
  d['bridge']['version'] == '$older' and d['bridge']['version_code'] == 'older_bridge'"
mv "$room/$bridge_file" "$work/$bridge_file"
older_copy "$work/$bridge_file" "$room/$bridge_file"
# Beside the host on Windows; by the host's run path ($ORIGIN) on Linux.
expect_host "an older bridge beside the host" 1 "bridge         $(shown "$room/$bridge_file"), version $older" "" \
  imports_found "$older_said"
mv "$work/$bridge_file" "$room/$bridge_file"
if [ "$kind" = linux ]; then
  # By LD_LIBRARY_PATH, with the dornquil.dll of its installation.
  mkdir "$work/older"
  older_copy "$room/$bridge_file" "$work/older/$bridge_file"
  cp "$build/bin/dornquil.dll" "$work/older/"
  probe_env=(LD_LIBRARY_PATH="$work/older")
  expect_host "an older bridge by LD_LIBRARY_PATH" 1 "bridge         $work/older/$bridge_file, version $older" "" \
    imports_found "$older_said"
  probe_env=()
fi
# A search list names a place that does not exist, and the current
# directory, for what they are: KELTOP names no directory, and the
# system's search (on Linux, a PATH with ".") takes the current directory.
missing_top=$work/no-such-installation/
if [ "$kind" = windows ]; then
  register_top "$(in_windows "$missing_top")"
else
  printf '%s\0' "$missing_top" >"$registry/KELTOP"
  probe_env=(PATH=.:/usr/bin:/bin)
fi
export missing_place
missing_place="$(shown "${missing_top}bin") (does not exist)"
expect_host "a search list with a missing directory and the current directory" 1 \
  "zevek.dll      not found: looked in " "" imports_found \
  "any(os.environ['missing_place'] in l and '(the current directory)' in l for l in lines if l.startswith('zevek.dll '))"
probe_env=()
if [ "$kind" = windows ]; then register_top "$top"; else printf '%s\0' "$build/sample/" >"$registry/KELTOP"; fi
# A host its user may run but not read, probed as that user: the probe
# says it cannot read it and exits 3.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/nobody" "$@"; }
  chmod 755 "$work" "$prefix" "$room"
  chmod 711 "$host"
  mkdir -p "$work/nobody" && chown 65534 "$work/nobody"
  # Wine's launcher where that user can run it: the source tree may lie in
  # a directory only root may enter.
  cp "$source/tools/wine-run" "$work/wine-run" && chmod 755 "$work/wine-run"
  if [ "$kind" = windows ]; then
    # Wine runs a user's programs in a prefix of that user's own.
    probe_host() {
      as_nobody "$work/wine-run" "$work/nobody/prefix" "$prefix/bin/kelbridge-probe.exe" --library zevek.dll \
        --host "$(in_windows "$1")" "${@:2}" | tr -d '\r'
    }
    unreadable="Access denied (error 5)"
  else
    probe_host() {
      as_nobody env -u LD_LIBRARY_PATH KELBRIDGE_REGISTRY="$work/registry" PATH=/usr/bin:/bin \
        "$prefix/bin/kelbridge-probe" --library zevek.dll --host "$@"
    }
    unreadable="Permission denied"
  fi
  expect_host "a host readable by nobody" 3 "host           $(shown "$host"): the probe cannot read it: $unreadable" "" \
    unreadable
  [ "$kind" = linux ] || as_nobody "$work/wine-run" --stop "$work/nobody/prefix" || true
fi

finish "the installed tools run and report the sample installation"
