#!/bin/bash
# The documentation's table of the exports (exports.md, expanded from the
# export table) against the golden table: the same rows, in the same
# order, with the same words, result, library and trace; and the copy in
# the source tree (docs/exports.md), the same file as the build's.
# Usage: check-export-doc.sh EXPORTS_MD GOLDEN_TABLE SOURCE_COPY
set -euo pipefail
doc=$1 golden=$2 copy=$3
if ! cmp -s "$doc" "$copy"; then
  echo "FAIL: $copy differs from the table the build writes, $doc (copy that over it):"
  diff "$copy" "$doc" || true
  exit 1
fi
expected=$(awk -F', *' '/^GOLDEN\(/ {
    sub(/^GOLDEN\(/, "", $1)
    result = $6
    sub(/^tail_floating$/, "tail transfer (double)", result); sub(/^tail_none$/, "tail transfer", result)
    library = $5 == "BLAS" ? "vekblas.dll" : $5 == "SPARSE" ? "NVQuandel.dll" : "zevek.dll"
    trace = $5 == "VEK" ? "traceVekCalls" : $5 == "GETSET" ? "traceGetSetCalls" : "no"
    printf "%s|%s|%s|%s|%s\n", $1, $3, result, library, trace
  }
  /^GOLDEN_HOOK\(/ { name = $1; gsub(/^GOLDEN_HOOK\(|\)$/, "", name); printf "%s|0|none|none|no (the breakpoint hook)\n", name }' "$golden")
# Rows of the documentation's table: | `NAME` | words | result | library | trace |
got=$(awk -F' *\\| *' '/^\| `[A-Z0-9_]+` \|/ {
    name = $2; gsub(/`/, "", name); library = $5; gsub(/`/, "", library); trace = $6; gsub(/`/, "", trace)
    printf "%s|%s|%s|%s|%s\n", name, $3, $4, library, trace
  }' "$doc")
if [ "$got" != "$expected" ]; then
  echo "FAIL: the table of exports in $doc differs from the golden table:"
  diff <(echo "$expected") <(echo "$got") || true
  exit 1
fi
echo "$doc: the table of the $(wc -l <<<"$got") exports matches the golden table"
