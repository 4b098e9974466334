#!/bin/bash
# The installed trace tool against a host that is out to mislead it: root
# traces a service of nobody's that lays out its own file system, puts a
# FIFO, a link or a directory where its trace buffer was, writes terminal
# controls and forged lines into its command line and its buffer, names
# a collector that is not one, inflates its counts, holds FILE locked,
# and changes its user.  Root's tool must make nothing where the host
# chose, never block, print nothing raw, and say what is true.  Under
# Wine, the escapes and the forged collector.
. "$(dirname "$0")/package-common.sh"

use_scenario_host
# The text the host's forge step writes, and the bytes none of the tool's
# output may hold raw.
forged_line='kelbridge-trace: fake line'
controls=$'[\x1b\x07\r]'

# raw_free WHAT FILE...: none of the files holds a control byte or the
# forged line at the start of a line.
raw_free() {
  local what=$1
  shift
  # Windows ends each line with CR LF: those CRs are the tool's own.
  if cat "$@" | sed 's/\r$//' | LC_ALL=C grep -q "$controls" || cat "$@" | grep -q "^$forged_line"; then
    fail "$what: raw bytes of the host's: $(cat "$@" | LC_ALL=C tr -c '[:print:]\n' '?' | head -c 400)"
  fi
}

# on_time SECONDS WHAT ARGUMENTS...: the installed tool with ARGUMENTS
# ends within SECONDS.
on_time() {
  local seconds=$1 what=$2 status
  shift 2
  timeout -s KILL "$seconds" "${tool_env[@]}" "$@" && status=0 || status=$?
  [ "$status" != 137 ] || fail "$what: no answer within $seconds s"
  return 0
}
# ends_within SECONDS WHAT PID: the process PID ends within SECONDS.
ends_within() {
  for _ in $(seq $(($1 * 10))); do kill -0 "$3" 2>/dev/null || return 0; sleep 0.1; done
  fail "$2: still running after $1 s"
  kill -KILL "$3" 2>/dev/null || true
}

if [ "$kind" = windows ]; then
  tool_env=("$source/tools/wine-run" "$build/wineprefix" "$prefix/bin/kelbridge-trace.exe")
  # A host whose command line and buffer header carry terminal controls
  # and a forged line; then its buffer names a collector that is none.
  wine_run "$host" note:$'\x1b[2J\x1b]0;pwned\x07\r' pid awaitswitch:traceVekCalls forge:destination=hostile \
    awaitfile:"$(windows "$work/go")" forge:collector=self awaitfile:"$(windows "$work/done")" >"$work/host.out" 2>&1 &
  hostjob=$!
  pid=$(service_pid "$work/host.out" | tr -d '\r')
  tool --pid "$pid" --vek on -o "$(windows "$work/first.txt")" >"$work/first.out" 2>&1 &
  first=$!
  for _ in $(seq 100); do grep -q '^forge destination' "$work/host.out" && break; sleep 0.1; done
  tool --list >"$work/list.out" 2>&1 || true
  grep -q 'x1b' "$work/list.out" || fail "--list does not show the host's bytes escaped: $(head -c 400 "$work/list.out")"
  raw_free "--list over a hostile host" "$work/list.out"
  tool --pid "$pid" >"$work/pid.out" 2>&1 || fail "--pid over a hostile host: $(cat "$work/pid.out")"
  raw_free "--pid over a hostile host" "$work/pid.out"
  tool --pid "$pid" --vek on -o "$(windows "$work/refused.txt")" >"$work/refused.out" 2>&1 || true
  grep -q 'already: stop that kelbridge-trace first' "$work/refused.out" ||
    fail "a second collector beside a live one: $(cat "$work/refused.out")"
  raw_free "the refusal of a second collector" "$work/refused.out"
  touch "$work/go"
  for _ in $(seq 100); do grep -q '^forge collector' "$work/host.out" && break; sleep 0.1; done
  tool --list >"$work/list.out" 2>&1 || true
  grep -q 'forged' "$work/list.out" || fail "a forged collector: --list says: $(tr '\n' '|' <"$work/list.out" | head -c 400)"
  # A second collector is not refused for the forged one.
  tool --pid "$pid" --vek on -o "$(windows "$work/second.txt")" >"$work/second.out" 2>&1 &
  second=$!
  for _ in $(seq 100); do grep -q '^collecting into' "$work/second.out" && break; sleep 0.1; done
  grep -q '^collecting into' "$work/second.out" || fail "a forged collector locks a real one out: $(cat "$work/second.out")"
  touch "$work/done"
  wait "$hostjob" || true
  wait "$second" || true
  wait "$first" || true
  finish "the installed tool printed nothing of the host's raw and took no forged collector for a real one"
fi

if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || ! command -v unshare >/dev/null; then
  echo "(the hostile host not tried: it needs root, setpriv and unshare)"
  finish "nothing to check as another user"
fi
deploy_service "$work/service"
service_host=$work/service/$(basename "$host")
# The tool run straight, so that a job's pid is the tool's.
tool_env=(env -u LD_LIBRARY_PATH PATH=/usr/bin:/bin "$prefix/bin/kelbridge-trace")

# A host in a user namespace of its own whose /dev/shm leads to a
# directory of root's: root's tool makes nothing there; the buffer is one
# the host's own rights made, or none.
mkdir -m 0755 "$work/root-owned"
as_service unshare -Urm sh -c 'mount -t tmpfs tmpfs /dev && ln -s "$0" /dev/shm && exec "$@"' "$work/root-owned" \
  "$service_host" pid awaitswitch:traceVekCalls call:VEK_STRLEN >"$work/ns.out" 2>&1 &
hostjob=$!
"${tool_env[@]}" --pid "$(service_pid "$work/ns.out")" --vek on -o "$work/ns.txt" >"$work/ns-tool.out" 2>&1 &
ns_tool=$!
ends_within 10 "a host of its own namespace" "$ns_tool"
wait "$ns_tool" || true
wait "$hostjob" || true
[ -z "$(ls -A "$work/root-owned")" ] || fail "root's tool wrote into the root-owned directory: $(ls -la "$work/root-owned")"
# The buffer goes with the tool, the host's namespace gone or not.
! ls /tmp/kelbridge-trace-"$ns_tool"-* /dev/shm/kelbridge-trace-"$ns_tool"-* >/dev/null 2>&1 ||
  fail "a host of its own namespace: its buffer stays: $(ls -la /tmp/kelbridge-trace-"$ns_tool"-* 2>&1)"
if [ -s "$work/ns.txt" ]; then
  [ "$(cat "$work/ns.txt")" = $'Enter _VEK_STRLEN@8\nExit _VEK_STRLEN@8' ] || fail "a host of its own namespace: FILE holds: $(cat "$work/ns.txt")"
else
  grep -q "^kelbridge-trace: cannot make the trace buffer" "$work/ns-tool.out" ||
    fail "a host of its own namespace: neither lines nor a refusal: $(cat "$work/ns-tool.out")"
fi

# A host whose command line and buffer header are full of terminal
# controls and a forged line, and whose buffer then names a collector that
# is none; then its buffer replaced by a FIFO, a link and a directory.
# --list, --pid and a new collector answer at once and print nothing raw,
# and a real collector is not locked out.
as_service bash -c 'exec -a "$0" "$@"' $'host\x1b[2J\x1b]0;pwned\x07\r\nkelbridge-trace: fake line' "$service_host" \
  pid awaitswitch:traceVekCalls forge:destination=hostile awaitfile:"$work/go" forge:collector=self \
  awaitfile:"$work/go2" call:VEK_STRLEN >"$work/host.out" 2>&1 &
hostjob=$!
pid=$(service_pid "$work/host.out")
"${tool_env[@]}" --pid "$pid" --vek on -o "$work/first.txt" >"$work/first.out" 2>&1 &
first=$!
for _ in $(seq 100); do grep -q '^forge destination' "$work/host.out" && break; sleep 0.1; done
on_time 2 "--list with a hostile header" --list >"$work/list.out" 2>&1
raw_free "--list with a hostile header" "$work/list.out"
grep -q 'x1b' "$work/list.out" || fail "--list does not show the host's bytes escaped: $(head -c 300 "$work/list.out")"
on_time 2 "a second collector" --pid "$pid" --vek on -o "$work/refused.txt" >"$work/refused.out" 2>&1
grep -q 'already: stop that kelbridge-trace first' "$work/refused.out" ||
  fail "a second collector beside a live one: $(cat "$work/refused.out")"
raw_free "the refusal of a second collector" "$work/refused.out"
touch "$work/go"
for _ in $(seq 100); do grep -q '^forge collector' "$work/host.out" && break; sleep 0.1; done
on_time 2 "--list with a forged collector" --list >"$work/list.out" 2>&1
grep -q 'forged' "$work/list.out" || fail "a forged collector: --list says: $(cat "$work/list.out")"
# The host's user's own collector, with this very tool (which that user
# may run, or load anything into): root's tool takes over from it.
chmod a+rx "$prefix" "$prefix/bin" "$prefix/lib" "$prefix/lib/kelbridge"
as_service "$prefix/bin/kelbridge-trace" --pid "$pid" -o /dev/shm/own-trace-$$.txt >"$work/own.out" 2>&1 &
own=$!
for _ in $(seq 100); do grep -q '^collecting into' "$work/own.out" && break; sleep 0.1; done
grep -q '^collecting into' "$work/own.out" || fail "the host's user's own tool: $(cat "$work/own.out")"
on_time 2 "--list with a collector of the host's user" --list >"$work/list.out" 2>&1
grep -q "of user 65534, which root's tool takes over" "$work/list.out" ||
  fail "a collector of the host's user: --list says: $(cat "$work/list.out")"
"${tool_env[@]}" --pid "$pid" --vek on -o "$work/second.txt" >"$work/second.out" 2>&1 &
second=$!
for _ in $(seq 20); do grep -q '^collecting into' "$work/second.out" && break; sleep 0.1; done
grep -q '^collecting into' "$work/second.out" || fail "a forged collector locks a real one out: $(cat "$work/second.out")"
buffer=$(ls /dev/shm/kelbridge-trace-"$second"-* 2>/dev/null | head -1)
[ -n "$buffer" ] || fail "no buffer of the second collector in /dev/shm"
for planted in fifo link directory; do
  as_service rm -f "$buffer"
  case $planted in
    fifo) as_service mkfifo "$buffer" ;;
    link) as_service ln -s /etc/passwd "$buffer" ;;
    directory) as_service mkdir "$buffer" ;;
  esac
  on_time 2 "--list with a $planted for the buffer" --list >"$work/list.out" 2>&1
  grep -q 'trace lines: lost (' "$work/list.out" || fail "--list with a $planted for the buffer: $(cat "$work/list.out")"
  on_time 2 "--pid with a $planted for the buffer" --pid "$pid" >"$work/pid.out" 2>&1
  raw_free "--pid with a $planted for the buffer" "$work/pid.out"
  "${tool_env[@]}" --pid "$pid" --vek on -o "$work/third.txt" >"$work/third.out" 2>&1 &
  third=$!
  for _ in $(seq 20); do grep -q '^collecting into' "$work/third.out" && break; sleep 0.1; done
  grep -q '^collecting into' "$work/third.out" || fail "a new collector with a $planted for the buffer: $(cat "$work/third.out")"
  kill -INT "$third"
  ends_within 2 "a new collector stopped" "$third"
  as_service rm -rf "$buffer"
done
"${tool_env[@]}" --pid "$pid" --vek on -o "$work/final.txt" >"$work/final.out" 2>&1 &
final=$!
for _ in $(seq 20); do grep -q '^collecting into' "$work/final.out" && break; sleep 0.1; done
touch "$work/go2"
wait "$hostjob" || fail "the hostile host failed: $(cat "$work/host.out")"
wait "$final" || fail "the last collector: $(cat "$work/final.out")"
kill -INT "$first" "$second" "$own" 2>/dev/null || true
wait "$first" "$second" "$own" || true
rm -f /dev/shm/own-trace-$$.txt
[ "$(cat "$work/final.txt")" = $'Enter _VEK_STRLEN@8\nExit _VEK_STRLEN@8' ] || fail "the last collector: FILE holds: $(cat "$work/final.txt")"

# The bridge's own count of lines dropped, written by the host: said to
# be untrue, never shown as it stands.
as_service "$service_host" pid forge:dropped=18446744073709551615 awaitfile:"$work/dropped" >"$work/host.out" 2>&1 &
hostjob=$!
pid=$(service_pid "$work/host.out")
for _ in $(seq 100); do grep -q '^forge dropped ok' "$work/host.out" && break; sleep 0.1; done
on_time 2 "a forged count of dropped lines" --pid "$pid" >"$work/dropped.out" 2>&1
grep -q '^trace lines the bridge dropped: a count that cannot be true' "$work/dropped.out" ||
  fail "a forged count of dropped lines: --pid says: $(cat "$work/dropped.out")"
touch "$work/dropped"
wait "$hostjob" || true

# Counts and slots the host forges: a count of lines dropped that no
# bridge could reach, and 3,000,000 calls begun on one thread and never
# ended.  The report says what is true, in a few lines, and the tool's
# memory stays bounded.
as_service "$service_host" pid awaitswitch:traceVekCalls forge:lost_full=18446744073709551615 forge:before=3000000 \
  awaitfile:"$work/counted" >"$work/host.out" 2>&1 &
hostjob=$!
pid=$(service_pid "$work/host.out")
"${tool_env[@]}" --pid "$pid" --vek on --summary -o "$work/forged.txt" >"$work/forged.out" 2>"$work/forged.err" &
collector=$!
for _ in $(seq 300); do grep -q '^forge before' "$work/host.out" && break; sleep 0.1; done
sleep 0.5
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$collector/status")
touch "$work/counted"
wait "$hostjob" || true
wait "$collector" && status=0 || status=$?
[ "$status" = 3 ] || fail "forged counts: the tool exited $status: $(head -c 300 "$work/forged.err")"
grep -q 'cannot be true' "$work/forged.err" || fail "forged counts: the count is not called untrue: $(head -c 600 "$work/forged.err")"
! grep -q '^kelbridge-trace: [0-9]* trace lines' "$work/forged.err" ||
  fail "forged counts: the count is taken: $(head -c 600 "$work/forged.err")"
[ "$(wc -l <"$work/forged.err")" -lt 40 ] || fail "forged slots: the report has $(wc -l <"$work/forged.err") lines"
# The ring itself (64 MiB, shared with the host) and the tool's own
# bounded tally: under 160 MiB in all, where an unbounded one took 320.
[ "${peak:-0}" -lt $((160 * 1024)) ] || fail "forged slots: the tool's memory peaked at ${peak:-?} kB"

# A host that cuts its buffer's file to nothing while the tool reads it:
# the tool is not killed by the bus error, and says what happened.
as_service "$service_host" pid awaitswitch:traceVekCalls call:VEK_STRLEN forge:truncate=1 call:VEK_STRLEN \
  sleep:200 >"$work/host.out" 2>&1 &
hostjob=$!
pid=$(service_pid "$work/host.out")
"${tool_env[@]}" --pid "$pid" --vek on -o "$work/cut.txt" >"$work/cut.out" 2>"$work/cut.err" &
cut_tool=$!
ends_within 5 "a buffer cut short" "$cut_tool"
wait "$cut_tool" && status=0 || status=$?
wait "$hostjob" || true
[ "$status" = 3 ] || fail "a buffer cut short: the tool exited $status: $(cat "$work/cut.err")"
! ls /dev/shm/kelbridge-trace-"$cut_tool"-* >/dev/null 2>&1 || fail "a buffer cut short: it stays in /dev/shm"
grep -q '^forge truncate ok' "$work/host.out" || fail "a buffer cut short: the host said: $(cat "$work/host.out")"
grep -q 'because the host cut the trace buffer short' "$work/cut.err" || fail "a buffer cut short: the tool said: $(cat "$work/cut.err")"

# Another user's shared lock on FILE: the lines wait for it, and Ctrl-C
# ends the tool within a second, with the lost lines named.
touch "$work/locked.txt"
chmod 0644 "$work/locked.txt"
as_service "$service_host" lockshared:"$work/locked.txt" awaitfile:"$work/unlock" >"$work/locker.out" 2>&1 &
locker=$!
for _ in $(seq 100); do grep -q '^lockshared ok' "$work/locker.out" && break; sleep 0.1; done
as_service "$service_host" pid awaitswitch:traceVekCalls threads:1:1000 >"$work/host.out" 2>&1 &
hostjob=$!
pid=$(service_pid "$work/host.out")
"${tool_env[@]}" --pid "$pid" --vek on -o "$work/locked.txt" >"$work/locked.out" 2>"$work/locked.err" &
collector=$!
wait "$hostjob" || true
sleep 0.5
kill -INT "$collector"
ends_within 1 "Ctrl-C with FILE locked" "$collector"
wait "$collector" || true
touch "$work/unlock"
wait "$locker" || true
grep -q 'stayed locked by another program' "$work/locked.err" || fail "FILE locked: the tool said: $(cat "$work/locked.err")"

# A host that changes its user after the tool made its buffer cannot open
# it: the tool says so, and does not end with 0.
run env KELBRIDGE_REGISTRY="$service_registry" "$service_host" pid awaitswitch:traceVekCalls setuid:65534 \
  call:VEK_STRLEN sleep:1000 >"$work/host.out" 2>&1 &
hostjob=$!
pid=$(service_pid "$work/host.out")
tool --pid "$pid" --vek on -o "$work/setuid.txt" >"$work/setuid.out" 2>"$work/setuid.err" && status=0 || status=$?
wait "$hostjob" || true
[ "$status" = 3 ] || fail "a host that changes its user: the tool exited $status: $(cat "$work/setuid.err")"
grep -q 'the host now runs as user 65534 and cannot open the trace buffer' "$work/setuid.err" ||
  fail "a host that changes its user: the tool said: $(cat "$work/setuid.err")"

leftover=$(ls /dev/shm /tmp 2>/dev/null | grep -c "^kelbridge-trace-\($first\|$second\|$final\)-" || true)
[ "$leftover" = 0 ] || fail "buffers left behind: $leftover"
finish "the installed tool made nothing where a hostile host chose, never blocked, printed nothing raw, and said what was true"
