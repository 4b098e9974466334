#!/bin/bash
# The installed trace tool collecting a test host's lines with -o FILE, as
# real traces break: a burst of four threads, a file system that fills up,
# a tool that is stopped (SIGSTOP) while the host runs on, root tracing a
# service that runs as another user into a directory that user may not
# write, and on Windows a FILE past MAX_PATH.  Every line in FILE is whole,
# and every line not in FILE is counted in the tool's one line.
. "$(dirname "$0")/package-common.sh"

lines_per_call=2
# The test host makes its calls through the fixture's libraries.
use_scenario_host

# check_whole FILE WHAT: every line of FILE is a whole trace line.
check_whole() {
  local torn
  torn=$(tr -d '\r' <"$1" | grep -cvE '^(Enter|Exit) _[A-Z0-9_]+@[0-9]+$' || true)
  [ "$torn" = 0 ] || fail "$2: $torn lines of FILE are not whole: $(tr -d '\r' <"$1" | grep -vE '^(Enter|Exit) _' | head -3 | tr '\n' '|')"
}
# lost_count ERR CAUSE: the count the tool's one line gives for CAUSE.
lost_count() {
  sed -n "s/^kelbridge-trace: [0-9]* trace lines\{0,1\} lost: \([0-9]*\) because $2.*/\1/p" "$1" | tr -d '\r'
}

# A burst of eight threads, 250,000 traced calls each: every line is in
# FILE or counted lost.  How many the tool takes in time is the
# machine's business (on two busy cores it may fall behind), so a loss is
# allowed, but only one counted, with the true cause, in one line.
sink=$work/burst.txt
tool --vek --get-set -o "$(windows "$sink")" -- "$host" threads:8:250000 >"$work/out" 2>"$work/err" && status=0 || status=$?
lost=0
if [ "$status" = 3 ]; then
  lost=$(lost_count "$work/err" "the buffer was full (the tool was stopped or fell behind)")
  [ -n "$lost" ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "the burst: the tool said: $(head -c 300 "$work/err")"
elif [ "$status" != 0 ]; then
  fail "the burst: the tool exited $status: $(head -c 300 "$work/err")"
fi
[ $(($(wc -l <"$sink") + ${lost:-0})) = $((8 * 250000 * lines_per_call)) ] ||
  fail "the burst: $(wc -l <"$sink") lines in FILE and ${lost:-?} lost of $((8 * 250000 * lines_per_call))"
check_whole "$sink" "the burst"

# A line claimed and never finished, as by a writer that was stopped or
# died in the middle of it (a forked child killed there): the lines behind
# it in its lane flow on, and it is counted with that cause.
sink=$work/claimed.txt
tool --vek -o "$(windows "$sink")" -- "$host" forge:claim=1 call:VEK_STRLEN sleep:1500 call:VEK_STRLEN \
  >"$work/out" 2>"$work/err" && status=0 || status=$?
[ "$status" = 3 ] || fail "a line left unfinished: the tool exited $status: $(head -c 300 "$work/err")"
[ "$(lost_count "$work/err" "a writer stopped or died in the middle of them")" = 1 ] ||
  fail "a line left unfinished: the tool said: $(cat "$work/err")"
[ "$(tr -d '\r' <"$sink")" = $'Enter _VEK_STRLEN@8\nExit _VEK_STRLEN@8\nEnter _VEK_STRLEN@8\nExit _VEK_STRLEN@8' ] ||
  fail "a line left unfinished: FILE holds: $(tr '\n' '|' <"$sink")"

if [ "$(id -u)" = 0 ] && mkdir "$work/full" && mount -t tmpfs -o size=64k tmpfs "$work/full" 2>/dev/null; then
  trap 'umount "$work/full" 2>/dev/null || true; rm -rf "$work"' EXIT
  # A file system that fills up: FILE keeps whole lines only, and the tool
  # counts the rest with their cause.
  sink=$work/full/trace.txt
  calls=20000
  tool --vek -o "$(windows "$sink")" -- "$host" threads:1:$calls >"$work/out" 2>"$work/err" && status=0 || status=$?
  [ "$status" = 3 ] || fail "a full file system: the tool exited $status, not 3"
  lost=$(lost_count "$work/err" "the file system of .* is full")
  [ -n "$lost" ] || fail "a full file system: the tool said: $(cat "$work/err")"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "a full file system: the tool said more than one line: $(cat "$work/err")"
  check_whole "$sink" "a full file system"
  [ $(($(wc -l <"$sink") + ${lost:-0})) = $((calls * lines_per_call)) ] ||
    fail "a full file system: $(wc -l <"$sink") lines in FILE and ${lost:-?} lost of $((calls * lines_per_call))"
  umount "$work/full"
else
  echo "(a full file system not tried: mounting a small tmpfs needs root)"
fi

if [ "$kind" = linux ]; then
  # A tool stopped while the host runs on: the host is not held up, the
  # buffer overruns, and the tool counts what it lost.
  sink=$work/stopped.txt
  calls=300000
  tool --vek --get-set -o "$sink" -- "$host" stopparent threads:4:$calls contparent >"$work/out" 2>"$work/err" &&
    status=0 || status=$?
  [ "$status" = 3 ] || fail "a stopped tool: it exited $status, not 3"
  grep -qx "threads done" "$work/out" || fail "a stopped tool: the host said: $(cat "$work/out")"
  lost=$(lost_count "$work/err" "the buffer was full (the tool was stopped or fell behind)")
  [ -n "$lost" ] || fail "a stopped tool: the tool said: $(cat "$work/err")"
  check_whole "$sink" "a stopped tool"
  [ $(($(wc -l <"$sink") + ${lost:-0})) = $((4 * calls * lines_per_call)) ] ||
    fail "a stopped tool: $(wc -l <"$sink") lines in FILE and ${lost:-?} lost of $((4 * calls * lines_per_call))"

  # The buffer's memory follows the lines: a short trace takes a little
  # of it (the default buffer holds 64 MiB), a long one more; a size
  # given is taken whole.
  # buffer_kib: the memory of the collector's buffer in /dev/shm, in KiB.
  buffer_kib() {
    local file=""
    for _ in $(seq 100); do file=$(ls /dev/shm/kelbridge-trace-"$collector"-* 2>/dev/null | head -1) && [ -n "$file" ] && break; sleep 0.05; done
    du -k "$file" | cut -f1
  }
  run "$host" pid awaitswitch:traceVekCalls call:VEK_STRLEN awaitfile:"$work/grown" threads:1:200000 \
    awaitfile:"$work/whole" >"$work/host.out" 2>&1 &
  hostjob=$!
  pid=$(service_pid "$work/host.out")
  start_collector grow --pid "$pid" --vek on -o "$work/grow.txt"
  for _ in $(seq 100); do [ -s "$work/grow.txt" ] && break; sleep 0.05; done
  short=$(buffer_kib)
  touch "$work/grown"
  for _ in $(seq 200); do grep -q '^threads done' "$work/host.out" && break; sleep 0.05; done
  long=$(buffer_kib)
  kill -INT "$collector"
  wait "$collector" || true
  [ "$short" -le 2048 ] && [ "$long" -gt "$short" ] ||
    fail "the buffer's memory: $short KiB after one call, $long KiB after 200,000 more"
  start_collector whole --pid "$pid" --buffer-size 16 -o "$work/whole.txt"
  whole=$(buffer_kib)
  touch "$work/whole"
  wait "$collector" || true
  wait "$hostjob" || true
  [ "$whole" -ge 16384 ] || fail "--buffer-size 16: the buffer holds $whole KiB"

  # A /dev/shm that fills up: the lanes cannot grow, and the host runs on
  # (no page of the buffer it touches lacks memory); the lines past what
  # the buffer holds are counted, with that cause.
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    sink=$work/small-shm.txt
    run unshare -m --propagation private sh -c 'mount -t tmpfs -o size=1200k tmpfs /dev/shm && exec "$@"' sh \
      "$prefix/bin/kelbridge-trace" --vek --get-set -o "$sink" -- "$host" threads:2:100000 >"$work/out" 2>"$work/err" &&
      status=0 || status=$?
    [ "$status" = 3 ] || fail "a full /dev/shm: the tool exited $status: $(cat "$work/err")"
    grep -qx "threads done" "$work/out" || fail "a full /dev/shm: the host said: $(cat "$work/out")"
    lost=$(lost_count "$work/err" "the buffer was full (it could not grow: [^ ]*kelbridge-trace-[^:]*: No space left on device)")
    [ -n "$lost" ] || fail "a full /dev/shm: the tool said: $(cat "$work/err")"
    [ $(($(wc -l <"$sink") + lost)) = $((2 * 100000 * lines_per_call)) ] ||
      fail "a full /dev/shm: $(wc -l <"$sink") lines in FILE and $lost lost of $((2 * 100000 * lines_per_call))"
  fi

  # A reader that holds FILE locked for a while: the lines wait in the
  # buffer meanwhile, and none is lost that it could hold.
  sink=$work/locked.txt
  touch "$sink"
  run "$host" lockshared:"$sink" awaitfile:"$work/unlock" >"$work/locker.out" 2>&1 &
  locker=$!
  for _ in $(seq 100); do grep -q '^lockshared ok' "$work/locker.out" && break; sleep 0.1; done
  tool --vek -o "$sink" -- "$host" threads:1:20000 >"$work/out" 2>"$work/err" &
  collector=$!
  sleep 2
  touch "$work/unlock"
  wait "$locker" || true
  wait "$collector" && status=0 || status=$?
  [ "$status" = 0 ] || fail "FILE locked for 2 s: the tool exited $status: $(cat "$work/err")"
  [ "$(wc -l <"$sink")" = 40000 ] || fail "FILE locked for 2 s: FILE holds $(wc -l <"$sink") lines, not 40000"

  # A collector killed together with its reaper leaves its buffer, which
  # the next tool that makes one ends and removes; a live one's it leaves.
  run "$host" pid awaitswitch:traceVekCalls awaitfile:"$work/orphaned" >"$work/host.out" 2>&1 &
  hostjob=$!
  pid=$(service_pid "$work/host.out")
  start_collector orphan --pid "$pid" --vek on -o "$work/orphan.txt"
  orphan=$collector
  kill -KILL $(pgrep -P "$orphan") "$orphan"
  wait "$orphan" 2>/dev/null || true
  ls /dev/shm/kelbridge-trace-"$orphan"-* >/dev/null 2>&1 || fail "the orphaned buffer went by itself: the test shows nothing"
  start_collector live --pid "$pid" -o "$work/live.txt"
  tool --vek -o "$work/next.txt" -- "$host" call:VEK_STRLEN >/dev/null 2>&1 || true
  ! ls /dev/shm/kelbridge-trace-"$orphan"-* >/dev/null 2>&1 || fail "a buffer whose tool and reaper were killed stays in /dev/shm"
  ls /dev/shm/kelbridge-trace-"$collector"-* >/dev/null 2>&1 || fail "the next tool removed a live collector's buffer"
  kill -INT "$collector"
  wait "$collector" || true
  touch "$work/orphaned"
  wait "$hostjob" || true

  # A host that executes another program, and a FILE deleted while the
  # tool writes it: each is said, and neither goes unnoticed.
  run "$host" pid awaitswitch:traceVekCalls awaitfile:"$work/exec" exec:call:VEK_STRLEN,sleep:600 >"$work/host.out" 2>&1 &
  hostjob=$!
  pid=$(service_pid "$work/host.out")
  start_collector exec --pid "$pid" --vek on -o "$work/exec.txt"
  touch "$work/exec"
  wait "$collector" || true
  wait "$hostjob" || true
  grep -q "^kelbridge-trace: process $pid executed another program" "$work/exec.err" ||
    fail "a host that executes another program: the tool said: $(cat "$work/exec.err")"
  run "$host" pid awaitswitch:traceVekCalls awaitfile:"$work/deleted" threads:1:100 >"$work/host.out" 2>&1 &
  hostjob=$!
  pid=$(service_pid "$work/host.out")
  start_collector deleted --pid "$pid" --vek on -o "$work/deleted.txt"
  rm "$work/deleted.txt"
  touch "$work/deleted"
  wait "$hostjob" || true
  wait "$collector" && status=0 || status=$?
  [ "$status" = 3 ] && [ "$(lost_count "$work/deleted.err" ".*deleted.txt was deleted while the tool wrote it")" = 200 ] ||
    fail "FILE deleted: the tool exited $status: $(cat "$work/deleted.err")"

  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    # Root traces a service running as nobody into a directory of root's.
    mkdir -m 0755 "$work/root-owned"
    deploy_service "$work/service"
    sink=$work/root-owned/svc.txt
    as_service "$work/service/$(basename "$host")" pid awaitswitch:traceVekCalls call:VEK_STRLEN call:VEK_STRLEN \
      >"$work/service.out" 2>&1 &
    service=$!
    said=$(tool --pid "$(service_pid "$work/service.out")" --vek on -o "$sink" 2>&1) && status=0 || status=$?
    wait "$service" || fail "the service as nobody failed: $(cat "$work/service.out")"
    [ "$status" = 0 ] || fail "root tracing a service as nobody: the tool exited $status: $said"
    [ "$(cat "$sink" 2>/dev/null)" = $'Enter _VEK_STRLEN@8\nExit _VEK_STRLEN@8\nEnter _VEK_STRLEN@8\nExit _VEK_STRLEN@8' ] ||
      fail "root tracing a service as nobody: FILE holds: $(head -c 200 "$sink" 2>/dev/null | tr '\n' '|')"
    [ "$(stat -c %U "$sink")" = root ] || fail "root tracing a service as nobody: FILE is $(stat -c %U "$sink")'s"
  fi
else
  # A FILE whose path runs past MAX_PATH.
  long=$work
  for _ in 1 2 3 4 5; do long=$long/$(printf 'd%.0s' $(seq 60)); done
  mkdir -p "$long"
  sink=$long/trace.txt
  tool --vek -o "$(windows "$sink")" -- "$host" call:VEK_STRLEN >"$work/out" 2>"$work/err" && status=0 || status=$?
  [ "$status" = 0 ] || fail "a FILE past MAX_PATH: the tool exited $status: $(head -c 300 "$work/err")"
  [ "$(tr -d '\r' <"$sink" 2>/dev/null)" = $'Enter _VEK_STRLEN@8\nExit _VEK_STRLEN@8' ] ||
    fail "a FILE past MAX_PATH ($(windows "$sink" | wc -c) characters) holds: $(head -c 200 "$sink" 2>/dev/null)"
fi

# tool_processes: the pids of the installed tool's processes still running
# (a collector's reaper among them), found by the tool's own path in their
# command line, in either form under Wine.
tool_processes() {
  local unix=$prefix/bin/kelbridge-trace
  local windows
  windows=$(windows "$unix")
  for dir in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$dir/cmdline" | grep -qF -e "$unix" -e "$windows" && echo "${dir#/proc/}"
  done
  return 0
}
# no_tool_left WHAT: no process of the tool is left, once its reaper has
# had its time on a busy machine; one left is said, and ended.
no_tool_left() {
  local left
  for _ in $(seq 100); do left=$(tool_processes) && [ -z "$left" ] && return 0; sleep 0.1; done
  fail "$1: processes of the tool are left: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
  kill -KILL $left 2>/dev/null || true
}

# A collector killed (SIGKILL) before the host's first line, and one
# killed after a lane of lines, with the buffer mapped in the host: the
# bridge counts the lines it cannot hand over, the next --pid says how
# many, no process of the killed tool is left once it has ended the
# buffer, and the host's memory is where it was before the lines (the
# lane holds 4 MiB).  On Linux the killed tool's buffer is gone from
# /dev/shm too.
for first in before after; do
  what="a collector killed $first the host's first line"
  # The host's first call and thread are made untraced, and before it is
  # measured, as in the six sessions below.
  steps=(pid awaitswitch:traceVekCalls)
  [ "$first" = after ] && steps=(pid call:VEK_STRLEN spawn:1 awaitswitch:traceVekCalls memory threads:1:40000)
  host_run "$host" "${steps[@]}" awaitfile:"$(windows "$work/killed-$first")" memory threads:1:1000 \
    awaitfile:"$(windows "$work/reported-$first")" >"$work/host-$first.out" 2>&1 &
  hostjob=$!
  pid=$(service_pid "$work/host-$first.out" | tr -d '\r')
  start_collector killed-$first --pid "$pid" --vek on -o "$(windows "$work/killed-$first.txt")"
  threads=0
  if [ "$first" = after ]; then
    threads=1
    for _ in $(seq 200); do grep -q '^threads done' "$work/host-$first.out" && break; sleep 0.05; done
    [ -s "$work/killed-$first.txt" ] || fail "$what: no line reached FILE: $(cat "$work/killed-$first.err")"
  fi
  kill -KILL "$collector"
  wait "$collector" 2>/dev/null || true
  if [ "$kind" = linux ]; then
    # The killed tool's own process removes the buffer, in its own time on
    # a busy machine.
    for _ in $(seq 100); do ls /dev/shm/kelbridge-trace-"$collector"-* >/dev/null 2>&1 || break; sleep 0.1; done
    ! ls /dev/shm/kelbridge-trace-"$collector"-* >/dev/null 2>&1 || fail "$what: its buffer is left in /dev/shm"
  fi
  no_tool_left "$what"
  touch "$work/killed-$first"
  for _ in $(seq 100); do [ "$(grep -c '^threads done' "$work/host-$first.out")" = $((threads + 1)) ] && break; sleep 0.1; done
  tool --pid "$pid" >"$work/report.out" 2>&1 || true
  tr -d '\r' <"$work/report.out" | grep -q '^trace lines the bridge dropped: 2000 ' ||
    fail "$what: --pid says: $(tr '\n' '|' <"$work/report.out")"
  touch "$work/reported-$first"
  wait "$hostjob" || true
  if [ "$first" = after ]; then
    memory=($(tr -d '\r' <"$work/host-$first.out" | sed -n 's/^memory \([0-9]*\) kB$/\1/p'))
    before=${memory[0]:-} after=${memory[1]:-}
    [ -n "$after" ] && [ $((after - before)) -lt 1024 ] ||
      fail "$what: the host's memory went from ${before:-?} kB to ${after:-?} kB"
  fi
done

# Six pid-form sessions that fill their lanes leave the host's memory
# where it was, as the host's system counts it (its resident set on Linux,
# its working set on Windows), and every line is in FILE or counted lost
# (on a busy machine a burst may outrun the tool).  The host has made its
# first call and started a thread before it is measured, so that what it
# takes for those once (the library that the calls reach, loaded) is not
# taken for the sessions'.
steps=()
for session in 1 2 3 4 5 6; do steps+=(awaitfile:"$(windows "$work/go$session")" threads:1:40000); done
host_run "$host" pid call:VEK_STRLEN spawn:1 awaitswitch:traceVekCalls memory "${steps[@]}" \
  awaitfile:"$(windows "$work/measured")" memory >"$work/host.out" 2>&1 &
hostjob=$!
pid=$(service_pid "$work/host.out" | tr -d '\r')
tool --pid "$pid" --vek on >/dev/null 2>&1
for session in 1 2 3 4 5 6; do
  start_collector session$session --pid "$pid" -o "$(windows "$work/session.txt")"
  touch "$work/go$session"
  for _ in $(seq 200); do [ "$(grep -c '^threads done' "$work/host.out")" = "$session" ] && break; sleep 0.05; done
  kill -INT "$collector" 2>/dev/null ||
    fail "session $session: the collector ended by itself: $(cat "$work/session$session.out" "$work/session$session.err")"
  wait "$collector" || true
done
lost=0
for session in 1 2 3 4 5 6; do
  if [ -s "$work/session$session.err" ]; then
    count=$(lost_count "$work/session$session.err" "the buffer was full (the tool was stopped or fell behind)")
    [ -n "$count" ] || fail "session $session: the tool said: $(cat "$work/session$session.err")"
    lost=$((lost + ${count:-0}))
  fi
done
touch "$work/measured"
wait "$hostjob" || true
no_tool_left "six sessions"
memory=($(tr -d '\r' <"$work/host.out" | sed -n 's/^memory \([0-9]*\) kB$/\1/p'))
before=${memory[0]:-} after=${memory[1]:-}
[ -n "$after" ] || fail "six sessions: the host said: $(tr '\n' '|' <"$work/host.out" | head -c 300)"
[ $((${after:-0} - ${before:-0})) -lt 1024 ] || fail "six sessions: the host's memory went from $before kB to $after kB"
[ $(($(wc -l <"$work/session.txt") + lost)) = $((6 * 40000 * lines_per_call)) ] ||
  fail "six sessions: FILE holds $(wc -l <"$work/session.txt") lines and $lost were counted lost"

# A host thread that writes into the buffer after its session has ended
# (one held up in the middle of a line as the tool finished) writes into
# memory that is there: the host does not fault, and every line it wrote
# reads back whole.
host_run "$host" pid awaitfile:"$(windows "$work/named")" call:VEK_STRLEN latewrite:"$(windows "$work/ended")" \
  >"$work/late.out" 2>&1 &
hostjob=$!
pid=$(service_pid "$work/late.out" | tr -d '\r')
start_collector late --pid "$pid" --vek on -o "$(windows "$work/late.txt")"
touch "$work/named"
for _ in $(seq 200); do grep -q '^latewrite' "$work/late.out" && break; sleep 0.05; done
kill -INT "$collector" 2>/dev/null || true
wait "$collector" || true
touch "$work/ended"
wait "$hostjob" && status=0 || status=$?
late=$(tr -d '\r' <"$work/late.out" | sed -n 's/^latewrite //p' | tr '\n' '|')
[ "$status" = 0 ] && grep -Eq '^waiting\|([0-9]+) of \1\|$' <<<"$late" ||
  fail "a writer after the session's end: the host exited $status and said: $(tr -d '\r' <"$work/late.out" | tail -5 | tr '\n' '|')"

finish "the installed tool collected every line whole and counted every line it lost"
