#!/bin/bash
# The installed trace tool's start form on Windows leaves the host as it
# runs untraced once it has started: the tool is no longer its debugger,
# so that a stopped or killed tool holds nothing up, the host's own
# exception handling is its own, and a debugger of the developer's can
# attach.
. "$(dirname "$0")/package-common.sh"

use_scenario_host

# tool_pid MARK: the Unix process of the tool whose command line holds MARK.
tool_pid() {
  local found=""
  for _ in $(seq 100); do found=$(pgrep -f "kelbridge-trace.exe.*$1" | head -1) && [ -n "$found" ] && break; sleep 0.1; done
  echo "$found"
}
# await_line FILE LINE [TENTHS]: waits until FILE holds LINE.
await_line() {
  for _ in $(seq "${3:-300}"); do tr -d '\r' <"$1" | grep -qx "$2" && return 0; sleep 0.1; done
  return 1
}

# Once started, the host is not being debugged, gets the heap it gets
# untraced, and its C++ exceptions are caught whole.
said=$(tool --vek -- "$host" call:VEK_STRLEN debugged throws:100 2>/dev/null | tr -d '\r') || true
grep -qx 'Enter _VEK_STRLEN@8' <<<"$said" || fail "the started host was not traced: $said"
grep -qx 'debugged 0 heapflags 0' <<<"$said" || fail "the started host is debugged, or has the checking heap: $said"
grep -qx 'caught 100 of 100' <<<"$said" || fail "the started host's exceptions went wrong: $said"

# Exceptions in flight as the tool lets the host go reach the host's own
# handlers, every one.
for run in 1 2 3; do
  said=$(tool --vek -- "$host" throwing:2 call:VEK_STRLEN sleep:100 2>/dev/null | tr -d '\r') && status=0 || status=$?
  [ "$status" = 0 ] && grep -qx 'throwing held' <<<"$said" ||
    { fail "exceptions in flight as the host is let go (run $run): the tool exited $status: $said"; break; }
done

# The host's own unhandled-exception filter runs, and the tool exits with
# the status the filter gave.
said=$(tool --vek -- "$host" call:VEK_STRLEN filter:42 2>&1 | tr -d '\r') && status=0 || status=$?
[ "$status" = 42 ] && grep -qx 'filter c0000005' <<<"$said" ||
  fail "a fault with the host's own filter: the tool exited $status: $said"
# A fault that nothing handles ends the host with its code, the tool too.
tool --vek -- "$host" call:VEK_STRLEN die:crash >/dev/null 2>&1 && status=0 || status=$?
untraced=$(wine_run "$host" die:crash >/dev/null 2>&1; echo $?)
[ "$status" = "$untraced" ] || fail "a host ended by a fault: the tool exited $status, the host untraced $untraced"

# A stopped tool: the host's threads start and end, and it reaches its
# end, while the tool is stopped.
tool --vek --get-set -o "$(windows "$work/stopped.txt")" -- "$host" awaitfile:"$(windows "$work/go")" spawn:8 threads:4:100 \
  call:VEK_STRLEN note:stopped-mark-$$ >"$work/stopped.out" 2>&1 &
job=$!
stopped=$(tool_pid stopped-mark-$$)
[ -n "$stopped" ] || fail "a stopped tool: the tool did not start"
sleep 1
kill -STOP "$stopped" 2>/dev/null
touch "$work/go"
await_line "$work/stopped.out" 'threads done' 600 || fail "a stopped tool held the host up: it said: $(cat "$work/stopped.out")"
kill -CONT "$stopped" 2>/dev/null
wait "$job" && status=0 || status=$?
[ "$status" = 0 ] || fail "a stopped tool: it exited $status: $(cat "$work/stopped.out")"
[ "$(tr -d '\r' <"$work/stopped.txt" | wc -l)" = $((4 * 100 * 2 + 2)) ] ||
  fail "a stopped tool: FILE holds $(wc -l <"$work/stopped.txt") lines"

# A killed tool: the host runs on to its end.
tool --vek -- "$host" pid awaitfile:"$(windows "$work/killed")" call:VEK_STRLEN note:killed-mark-$$ >"$work/killed.out" 2>&1 &
job=$!
killed=$(tool_pid killed-mark-$$)
winpid=$(service_pid "$work/killed.out" | tr -d '\r')
# A debugger of the developer's own attaches to the traced host.
attached=$(printf 'info process\ndetach\n' | timeout 120 "$source/tools/wine-run" "$build/wineprefix" winedbg "$winpid" 2>&1 |
  tr -d '\r') || true
grep -q "^WineDbg starting on pid" <<<"$attached" ||
  fail "a debugger could not attach to the traced host: $(head -c 300 <<<"$attached")"
kill -KILL "$killed" 2>/dev/null
touch "$work/killed"
await_line "$work/killed.out" 'VEK_STRLEN: map _VEK_STRLEN@8, words ok, result deadbeef00001234' 600 ||
  fail "a killed tool: the host did not run on: $(cat "$work/killed.out")"
wait "$job" 2>/dev/null || true

# A copy of the bridge the host loads later under another name is found
# and set within a bounded time, with no debugger.
cp "$prefix/bin/kelbridge.dll" "$work/twin.dll"
said=$(tool --vek -- "$host" call:VEK_STRLEN loadcopy:"$(windows "$work/twin.dll")" awaitcopy:traceVekCalls debugged \
  2>/dev/null | tr -d '\r') || true
grep -qx 'loadcopy ok' <<<"$said" && ! grep -q 'awaitcopy' <<<"$said" && grep -qx 'debugged 0 heapflags 0' <<<"$said" ||
  fail "a copy loaded later: the host said: $said"

# The bridge unloaded and loaded again is set again.
said=$(tool --vek -- "$host" call:VEK_STRLEN unload sleep:200 load awaitswitch:traceVekCalls call:VEK_STRLEN 2>/dev/null |
  tr -d '\r') || true
[ "$(grep -cx 'Enter _VEK_STRLEN@8' <<<"$said")" = 2 ] && grep -qx 'traceVekCalls 1' <<<"$said" ||
  fail "the bridge loaded again: the host said: $said"

finish "the started host runs as it would untraced once its start is over"
