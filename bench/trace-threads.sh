#!/bin/bash
# What a trace line costs on many threads: the test host's THREADS threads
# call one traced export CALLS times each, released together, with the
# lines collected by the tool into FILE (-o) and on the host's standard
# output (a file, --buffered); beside them, what the shared toggle alone
# costs on as many threads: each thread reading and flipping one byte, as
# every line does, back to back ("flip alone"), and once before each of
# its untraced calls, so that a thread's flips are apart as its lines are
# ("flip in calls": the toggle's part of a traced line, the floor of any
# channel that keeps the shared toggle).  Per line:
# the time of a call on each thread over an untraced one, halved; and the
# lines written per second in all.  The fastest of RUNS runs.
# Usage: bench/trace-threads.sh linux|windows [CALLS [RUNS]]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=$1 calls=${2:-200000} runs=${3:-3}
# A buffer that holds every line of the run, so that no line is dropped
# (a dropped line costs less than a written one).
buffer=1024
. bench/trace-common.sh

# fastest PATTERN COMMAND...: the fastest run's figure after PATTERN on
# standard error.
fastest() {
  local pattern=$1 best="" took
  shift
  for _ in $(seq "$runs"); do
    rm -f "$work/file"
    "$@" >"$work/out" 2>"$work/err" || true
    took=$(sed -n "s/^$pattern \\([0-9.]*\\) .*/\\1/p" "$work/err" | tr -d '\r' | head -1)
    [ -n "$took" ] || { echo "no figure: $(tail -3 "$work/err")" >&2; exit 1; }
    best=$(echo "$took ${best:-$took}" | awk '{ print ($1 < $2) ? $1 : $2 }')
  done
  echo "$best"
}
echo "$kind: $calls calls of VEK_STRLEN on each thread, fastest of $runs runs; ns a line on each thread, and lines a second in all"
printf '%8s %10s %14s %12s %14s %12s %15s\n' threads untraced "-o FILE" "lines/s" "--buffered" "flip alone" "flip in calls"
for threads in 1 2 4 8 32; do
  untraced=$(fastest "timed [0-9]* calls:" host timed:"$calls:$threads")
  collected=$(fastest "timed [0-9]* calls:" tool --vek --buffer-size "$buffer" -o "$(sink "$work/file")" -- "$host_path" plainout timed:"$calls:$threads")
  buffered=$(fastest "timed [0-9]* calls:" tool --vek --buffered -- "$host_path" plainout timed:"$calls:$threads")
  toggle=$(fastest "toggled [0-9]* times:" host toggle:"$calls:$threads")
  around=$(fastest "toggled between [0-9]* times:" host togglecalls:"$calls:$threads")
  awk -v t="$threads" -v u="$untraced" -v c="$collected" -v b="$buffered" -v f="$toggle" -v a="$around" 'BEGIN {
    printf "%8d %10.1f %14.1f %12.3g %14.1f %12.1f %15.1f\n", t, u, (c - u) / 2, 2 * t * 1e9 / c, (b - u) / 2, f, a - u }'
done
