#!/bin/bash
# The README's table of the 92 exports against the golden table: the same
# rows, in the same order, with the same words, result, library and trace.
# Usage: check-readme-exports.sh README GOLDEN_TABLE
set -euo pipefail
readme=$1 golden=$2
expected=$(awk -F', *' '/^GOLDEN\(/ {
    sub(/^GOLDEN\(/, "", $1)
    result = $6
    sub(/^tail_floating$/, "tail transfer (double)", result); sub(/^tail_none$/, "tail transfer", result)
    library = $5 == "BLAS" ? "vekblas.dll" : $5 == "SPARSE" ? "NVQuandel.dll" : "zevek.dll"
    trace = $5 == "VEK" ? "traceVekCalls" : $5 == "GETSET" ? "traceGetSetCalls" : "no"
    printf "%s|%s|%s|%s|%s\n", $1, $3, result, library, trace
  }
  END { print "VEK_EXITCOCKUP|0|none|none|no (the breakpoint hook)" }' "$golden")
# Rows of the README table: | `NAME` | words | result | library | trace |
got=$(awk -F' *\\| *' '/^\| `[A-Z0-9_]+` \|/ {
    name = $2; gsub(/`/, "", name); library = $5; gsub(/`/, "", library); trace = $6; gsub(/`/, "", trace)
    printf "%s|%s|%s|%s|%s\n", name, $3, $4, library, trace
  }' "$readme")
if [ "$got" != "$expected" ]; then
  echo "FAIL: the README's table of exports differs from the golden table:"
  diff <(echo "$expected") <(echo "$got") || true
  exit 1
fi
echo "README: the table of the 92 exports matches the golden table"
