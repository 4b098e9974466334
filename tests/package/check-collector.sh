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

# A burst of four threads, 250,000 traced calls each: every line is in
# FILE or counted lost.  How many the tool takes in time is the
# machine's business (on two busy cores it may fall behind), so a loss is
# allowed, but only one counted, with the true cause, in one line.
sink=$work/burst.txt
tool --vek --get-set -o "$(windows "$sink")" -- "$host" threads:4:250000 >"$work/out" 2>"$work/err" && status=0 || status=$?
lost=0
if [ "$status" = 3 ]; then
  lost=$(lost_count "$work/err" "the buffer was full (the tool was stopped or fell behind)")
  [ -n "$lost" ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "the burst: the tool said: $(head -c 300 "$work/err")"
elif [ "$status" != 0 ]; then
  fail "the burst: the tool exited $status: $(head -c 300 "$work/err")"
fi
[ $(($(wc -l <"$sink") + ${lost:-0})) = $((4 * 250000 * lines_per_call)) ] ||
  fail "the burst: $(wc -l <"$sink") lines in FILE and ${lost:-?} lost of $((4 * 250000 * lines_per_call))"
check_whole "$sink" "the burst"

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

finish "the installed tool collected every line whole and counted every line it lost"
