#!/bin/bash
# How many lines the tool loses to a host that writes them faster than it
# takes them: the test host calls one traced export CALLS times on one
# thread as fast as it can (two lines a call), and the tool collects them
# into FILE (-o) with its default buffer, alone and with what else it
# makes of them on the way (a summary, a timeline).  The ways take turns,
# RUNS rounds, so that a busy moment of the machine falls on each alike;
# each run's lost lines are shown, with their median, least and most.
# Usage: bench/trace-lost.sh linux|windows [CALLS [RUNS]]
# Needs the preset's build tree; runs from the tree, not from a package.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=$1 calls=${2:-2500000} runs=${3:-5}
. bench/trace-common.sh

ways=("-o FILE" "-o FILE --summary" "-o FILE --timeline FILE.json")
# run WAY: one run's lost lines (0 when the tool said none).
run() {
  local options=(-o "$(sink "$work/file")")
  case $1 in
    *--summary*) options+=(--summary="$(sink "$work/summary.txt")") ;;
    *--timeline*) options+=(--timeline "$(sink "$work/timeline.json")") ;;
  esac
  rm -f "$work/file" "$work/summary.txt" "$work/timeline.json"
  tool --vek "${options[@]}" -- "$host_path" threads:1:"$calls" >"$work/out" 2>"$work/err" || true
  grep -q 'threads done' "$work/out" || { echo "$1: the host did not finish: $(tail -3 "$work/err")" >&2; exit 1; }
  local lost
  lost=$(sed -n 's/^kelbridge-trace: \([0-9]*\) trace lines\{0,1\} lost.*/\1/p' "$work/err" | head -1)
  echo "${lost:-0}"
}
declare -A lost
for _ in $(seq "$runs"); do
  for way in "${ways[@]}"; do lost[$way]="${lost[$way]:-} $(run "$way")"; done
done
echo "$kind: $calls calls of VEK_STRLEN on one thread ($((2 * calls)) lines), lines lost in each of $runs runs"
for way in "${ways[@]}"; do
  # shellcheck disable=SC2086
  mapfile -t sorted < <(printf '%s\n' ${lost[$way]} | sort -n)
  printf '%-30s median %8d, %8d to %8d:%s\n' "$way" "${sorted[$((runs / 2))]}" "${sorted[0]}" "${sorted[-1]}" "${lost[$way]}"
done
