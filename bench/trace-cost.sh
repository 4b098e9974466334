#!/bin/bash
# What a trace line costs the host: the test host calls one traced export
# CALLS times on one thread (two lines a call) and times the loop itself,
# untraced, with the lines on its standard output (a file) flushed and
# buffered, and collected by the tool into FILE with -o, with and without
# a summary and a timeline.  Each way runs
# RUNS times; the fastest run is shown, per call and per line over the
# untraced call.
# Usage: bench/trace-cost.sh linux|windows [CALLS [RUNS]]
# Needs the preset's build tree; runs from the tree, not from a package.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=$1 calls=${2:-200000} runs=${3:-3}
. bench/trace-common.sh

# fastest WAY COMMAND...: the fastest of the runs' "ns a call", checking
# that each traced run wrote every line.
fastest() {
  local way=$1 best="" run took lines
  shift
  for run in $(seq "$runs"); do
    rm -f "$work/out" "$work/file"
    "$@" >"$work/out" 2>"$work/err" || { echo "$way: exit status $?: $(tail -3 "$work/err")" >&2; exit 1; }
    took=$(sed -n 's/^timed [0-9]* calls: \([0-9.]*\) ns a call\r\{0,1\}$/\1/p' "$work/err")
    [ -n "$took" ] || { echo "$way: the host did not time its calls: $(tail -3 "$work/err")" >&2; exit 1; }
    if [ "$way" != untraced ]; then
      lines=$(cat "$work/out" "$work/file" 2>/dev/null | grep -c '^E' || true)
      [ "$lines" = $((2 * calls)) ] || { echo "$way: $lines trace lines, not $((2 * calls))" >&2; exit 1; }
    fi
    best=$(echo "$took ${best:-$took}" | awk '{ print ($1 < $2) ? $1 : $2 }')
  done
  echo "$best"
}

untraced=$(fastest untraced host timed:"$calls")
report() { # report WAY NS: one row
  awk -v way="$1" -v ns="$2" -v base="$untraced" \
    'BEGIN { printf "%-40s %10.1f %12.1f\n", way, ns, (ns - base) / 2 }'
}
echo "$kind: $calls calls of VEK_STRLEN, fastest of $runs runs"
printf '%-40s %10s %12s\n' "" "ns a call" "ns a line"
printf '%-40s %10.1f %12s\n' untraced "$untraced" -
report "standard output to a file, flushed" "$(fastest flushed tool --vek -- "$host_path" plainout timed:"$calls")"
report "standard output to a file, --buffered" \
  "$(fastest buffered tool --vek --buffered -- "$host_path" plainout timed:"$calls")"
report "-o FILE, collected by the tool" \
  "$(fastest collected tool --vek -o "$(sink "$work/file")" -- "$host_path" plainout timed:"$calls")"
report "-o FILE --summary --timeline FILE.json" \
  "$(fastest summed tool --vek -o "$(sink "$work/file")" --summary --timeline "$(sink "$work/timeline.json")" \
    -- "$host_path" plainout timed:"$calls")"
