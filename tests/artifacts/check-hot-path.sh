#!/bin/bash
# Counts, from the artifact's own disassembly, the instructions that each
# forwarding export runs on a bound call with its switch off, and holds
# every row to its target, the figure its frame needs, so that one more
# instruction fails: 1 for a tail transfer (the jump through its slot); 8
# for a traced row whose words all travel in registers, and 2 more for
# each pair of words on the stack (System V: two pushes, an odd word
# taking the alignment slot; Win64: one 16-byte load and store, an odd
# word a pair of its own).  The walk starts at the export and follows the
# code as a bound call takes it: a trace switch is off.  It ends at the
# hand-over (a jump through the slot or a register) or at the return; the
# call of the target counts as one.
# Usage: check-hot-path.sh OBJDUMP ARTIFACT GOLDEN_TABLE REGISTER_WORDS
set -euo pipefail
objdump=$1 artifact=$2 golden=$3 register_words=$4

"$objdump" -d --no-show-raw-insn -M intel "$artifact" | awk -v register_words="$register_words" -v golden="$golden" '
function norm(hex) { sub(/^0+/, "", hex); return hex == "" ? "0" : tolower(hex) }
# Symbol headers and instructions, in listing order.
/^[0-9a-f]+ <[^>]+>:$/ {
  name = $2; gsub(/[<>:]/, "", name); start[name] = norm($1); next
}
/^ +[0-9a-f]+:\t/ {
  address = $1; sub(/:$/, "", address); address = norm(address)
  text = $0; sub(/^ +[0-9a-f]+:\t/, "", text)
  code[address] = text
  if (previous != "") following[previous] = address
  previous = address
  next
}
{ previous = "" }

# The instructions of a bound call of the export at `pc`, or -1 with the
# reason in `why` when the walk meets something a bound call must not do.
function walk(pc,    steps, text, op, flag_off, target, seen_compare) {
  steps = 0; seen_compare = ""
  while (steps < 1000) {
    if (!(pc in code)) { why = "ran off the code at " pc; return -1 }
    text = code[pc]; steps++
    split(text, parts, /[ \t]+/); op = parts[1]
    if (op == "ret") return steps
    if (op ~ /^(cmp|test)$/) {
      seen_compare = (text ~ /<trace(VekCalls|GetSetCalls)>/) ? "switch" : "address"
      pc = following[pc]; continue
    }
    if (op == "jmp") {
      if (text ~ /QWORD PTR|jmp +r[a-z0-9]+$/) return steps       # the hand-over
      target = parts[2]; pc = norm(target); continue
    }
    if (op ~ /^j/) {
      if (seen_compare == "") { why = "a branch with no test before it: " text; return -1 }
      # A switch is off (equal to 0); an address is not empty.
      taken = (seen_compare == "switch") ? (op ~ /^j(e|z)$/) : (op ~ /^j(ne|nz)$/)
      if (taken) pc = norm(parts[2]); else pc = following[pc]
      continue
    }
    if (op == "call") {
      if (text ~ /call +r[a-z0-9]+$|QWORD PTR/) { pc = following[pc]; continue }
      why = "calls " parts[2] " " parts[3] " on the hot path"; return -1
    }
    pc = following[pc]
  }
  why = "no end in 1000 instructions"; return -1
}

END {
  failures = 0; rows = 0
  while ((getline line < golden) > 0) {
    if (line !~ /^GOLDEN\(/) continue
    sub(/^GOLDEN\(/, "", line); gsub(/ /, "", line)
    split(line, field, ",")
    name = field[1]; words = field[3] + 0; family = field[5]
    tail = (family == "BLAS" || family == "SPARSE")
    stacked = words > register_words ? words - register_words : 0
    pairs = register_words == 6 ? int(stacked / 2) : int((stacked + 1) / 2)
    limit = tail ? 1 : 8 + 2 * pairs
    rows++
    if (!(name in start)) { print "FAIL: " name " is not in the disassembly"; failures++; continue }
    why = ""
    count = walk(start[name])
    if (count < 0) { print "FAIL: " name ": " why; failures++; continue }
    printf "%-14s %2d words  %s  %3d instructions (target %d)\n", name, words, tail ? "tail  " : "traced", count, limit
    if (count > limit) { print "FAIL: " name " runs " count " instructions, over its target of " limit; failures++ }
  }
  if (failures == 0) print "hot path: all " rows " forwarding exports within their targets"
  exit failures > 0
}'
